// The whole road of a job under Wine: vpsubmit -> vpagent -> helpers and
// tlvrdisp -> the sample client, in each transfer mode and failure outcome.
#include "activation.h"
#include "bench.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <thread>
#include <algorithm>

using namespace bench;

namespace {

const std::wstring kKey = L"Software\\TALVERIN";
const std::wstring kClientClass = L"TALVERIN sample client";

size_t EntriesStartingWith(const std::wstring& head) {
    size_t n = 0;
    for (const std::wstring& entry : LogEntries()) n += entry.compare(0, head.size(), head) == 0;
    return n;
}

struct Received {
    std::string mode;
    std::uint64_t number = 0;
    std::wstring path;
};

class DeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallPrinter();
        ResetSettings();
        DeleteLog();
        CloseClients();
        ::DeleteFileW(BinPath(L"preprocess.exe").c_str());
        SetDword(HKEY_LOCAL_MACHINE, kKey, L"Log", 1);
        SetDword(HKEY_LOCAL_MACHINE, kKey, L"Message Mode", 1);
        SetDword(HKEY_LOCAL_MACHINE, kKey + L"\\Defaults", L"TXT: Enabled", 1);
        SetDword(HKEY_LOCAL_MACHINE, kKey + L"\\Defaults", L"TXT: Keep formatting", 0);
        record_ = ScratchDir() + L"received.txt";
        ::DeleteFileW(record_.c_str());
        SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application",
                  Quoted(BinPath(L"tlvrclient.exe")) + L" --record " + Quoted(record_));
        SetString(HKEY_LOCAL_MACHINE, kKey, L"Target Window Class", kClientClass);
        SetString(HKEY_LOCAL_MACHINE, kKey, L"Clipboard Format", L"TALVERIN job");
        jobs_ = FreshJobDirectory(L"delivery jobs");
        input_ = ScratchDir() + L"letter.txt";
        WriteFileBytes(input_, "Dear client,\nhere is your text.\n");
        ::SystemParametersInfoW(SPI_SETFOREGROUNDLOCKTIMEOUT, 0, reinterpret_cast<void*>(200000), SPIF_SENDCHANGE);
    }
    void TearDown() override {
        StopAgent();
        CloseClients();
        ::DeleteFileW(BinPath(L"preprocess.exe").c_str());
        DeleteLog();
        ResetSettings();
    }

    void StartAgent(const std::wstring& agentPath = BinPath(L"vpagent.exe")) {
        agent_ = StartProcess(Quoted(agentPath));
        ASSERT_TRUE(agent_.process);
        ASSERT_TRUE(WaitFor([&] { return EventExists(UserPrintEventName()); }, 15000));
    }
    void StopAgent() {
        if (!agent_.process) return;
        bench::Run(Quoted(BinPath(L"vpsubmit.exe")) + L" --kill");
        WaitExit(agent_, 15000);
        agent_ = {};
    }
    static void CloseClients() {
        while (HWND client = ::FindWindowW(kClientClass.c_str(), nullptr)) {
            DWORD pid = 0;
            ::GetWindowThreadProcessId(client, &pid);
            tlvr::UniqueKernelHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
            if (!process) break;
            ::TerminateProcess(process.get(), 0);
            ::WaitForSingleObject(process.get(), 5000);
        }
    }
    // Prints one job; returns its job file.
    std::wstring Submit(const std::wstring& extra = L"") {
        const int id = ++jobs_submitted_;
        EXPECT_EQ(bench::Run(Quoted(BinPath(L"vpsubmit.exe")) + L" " + extra + L" --dir " + Quoted(jobs_) + L" " +
                             Quoted(input_)),
                  0u);
        return jobs_ + L"\\job_" + std::to_wstring(id) + L".ini";
    }
    std::vector<Received> ReceivedJobs() const {
        std::vector<Received> out;
        const std::vector<BYTE> bytes = ReadFileBytes(record_);
        std::istringstream in(std::string(bytes.begin(), bytes.end()));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            Received r;
            fields >> r.mode >> r.number;
            std::string path;
            std::getline(fields, path);
            r.path = Widen(path.empty() ? path : path.substr(1));
            out.push_back(r);
        }
        return out;
    }
    bool WaitReceived(size_t count, DWORD timeoutMs = 30000) const {
        return WaitFor([&] { return ReceivedJobs().size() >= count; }, timeoutMs);
    }
    // The thread's last step for a job it handled to the end.
    static bool WaitForLine(const std::wstring& line, size_t count = 1) { return WaitForLogEntry(line, count, 40000); }

    std::wstring record_, jobs_, input_;
    int jobs_submitted_ = 0;
    tlvr::ProcessHandles agent_;
};

std::wstring Page(const std::wstring& jobFile) { return jobFile.substr(0, jobFile.size() - 4) + L"_p0001.emf"; }
std::wstring Text(const std::wstring& jobFile) { return jobFile.substr(0, jobFile.size() - 4) + L"_p0001.txt"; }

TEST_F(DeliveryTest, CommandLineModeStartsTheClientWithTheJob) {
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 3);  // any value but 1 and 2
    ::CopyFileW(BinPath(L"preprocess_test.exe").c_str(), BinPath(L"preprocess.exe").c_str(), FALSE);
    StartAgent();
    const std::wstring job = Submit();
    ASSERT_TRUE(WaitReceived(1));
    const Received r = ReceivedJobs()[0];
    EXPECT_EQ(r.mode, "commandline");
    EXPECT_EQ(r.path, job);  // with its blanks, unquoted
    EXPECT_TRUE(FileExists(job));
    EXPECT_FALSE(FileExists(Page(job)));
    EXPECT_EQ(Narrow(JobString(job, L"TXT", L"File0")), Narrow(Text(job)));
    const std::vector<BYTE> text = ReadFileBytes(Text(job));
    EXPECT_EQ(std::string(text.begin(), text.end()), "Dear client,\r\nhere is your text.\r\n");
    ASSERT_TRUE(WaitFor([] {
        HWND w = ::GetForegroundWindow();
        wchar_t name[64] = {};
        return w && ::GetClassNameW(w, name, 64) && kClientClass == name;
    }, 10000));
    DWORD timeout = 0;
    ::SystemParametersInfoW(SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &timeout, 0);
    EXPECT_EQ(timeout, 200000u);
    for (const wchar_t* line : {L"Preprocessing finished.", L"Progress indicator started.", L"Starting converter.",
                                L"Converter finished.", L"Progress indicator process terminated.",
                                L"Run client application."})
        EXPECT_EQ(CountEntries(line), 1u) << Narrow(line);
}

TEST_F(DeliveryTest, CopyDataModeSendsTheTagUnchanged) {
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 1);
    StartAgent();
    struct Case {
        DWORD messageId;
        std::uint64_t tag;
    };
    const Case cases[] = {{0xC000, 0xC000}, {0xFFFFFFFF, 0xFFFFFFFFFFFFFFFFull}, {0x7F, 0x7F}};
    size_t n = 0;
    for (const Case& c : cases) {
        SetDword(HKEY_LOCAL_MACHINE, kKey, L"Message ID", c.messageId);
        const std::wstring job = Submit();
        ASSERT_TRUE(WaitReceived(++n)) << c.messageId;
        const Received r = ReceivedJobs().back();
        EXPECT_EQ(r.mode, "copydata");
        EXPECT_EQ(r.number, c.tag);
        EXPECT_EQ(r.path, job);
        EXPECT_TRUE(FileExists(job));
    }
    // The first job started the client; the later ones used its window.
    int windows = 0;
    for (HWND w = nullptr; (w = ::FindWindowExW(nullptr, w, kClientClass.c_str(), nullptr)) != nullptr;) ++windows;
    EXPECT_EQ(windows, 1);
    EXPECT_EQ(CountEntries(L"Sending WM_COPYDATA."), 3u);
}

TEST_F(DeliveryTest, ClipboardModeAppliesTheRangeRule) {
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 2);
    SetString(HKEY_LOCAL_MACHINE, kKey, L"Target Window Class", L"");
    SetString(HKEY_LOCAL_MACHINE, kKey, L"Target Window Title", L"TALVERIN client");  // the title alone finds it
    StartAgent();
    struct Case {
        DWORD messageId;
        std::uint64_t posted;
    };
    const Case cases[] = {{0, 0x8000}, {0x9000, 0x9000}, {0xBFFF, 0xBFFF}, {0xC000, 0x8000}, {0xFFFFFFFF, 0x8000}};
    size_t n = 0;
    for (const Case& c : cases) {
        SetDword(HKEY_LOCAL_MACHINE, kKey, L"Message ID", c.messageId);
        const std::wstring job = Submit();
        ASSERT_TRUE(WaitReceived(++n)) << c.messageId;
        const Received r = ReceivedJobs().back();
        EXPECT_EQ(r.mode, "clipboard");
        EXPECT_EQ(r.number, c.posted) << c.messageId;
        EXPECT_EQ(r.path, job);
    }
}

struct OutcomeCase {
    const char* name;
    std::function<void()> arrange;
    std::uint64_t code;      // the report broadcast
    bool jobFileLeft;
    bool pagesLeft;
};

TEST_F(DeliveryTest, FilesLeftAfterEachFailure) {
    // The converter keeps the pages here, so that only the agent's deletions show.
    SetDword(HKEY_LOCAL_MACHINE, kKey + L"\\Defaults", L"EMF: Enabled", 1);
    const std::wstring missing = L"C:\\no\\such\\client.exe";
    const OutcomeCase cases[] = {
        {"empty client", [] { SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application", L""); }, 112, false, true},
        {"mode 1 without class and title",
         [] {
             SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 1);
             SetString(HKEY_LOCAL_MACHINE, kKey, L"Target Window Class", L"");
         },
         111, false, true},
        {"mode 1, client not startable",
         [&] {
             SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 1);
             SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application", missing);
         },
         0xF007, true, true},
        {"mode 2, target missing",
         [&] {
             SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 2);
             SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application", missing);
         },
         0xF007, false, false},
        {"mode 2, clipboard refuses an empty format",
         [] {
             SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 2);
             SetString(HKEY_LOCAL_MACHINE, kKey, L"Clipboard Format", L"");
         },
         0xF008, false, false},
        {"command line, client not startable",
         [&] { SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application", missing); }, 113, false, true},
    };
    StartAgent();
    Listener listener;
    size_t seen = 0;
    for (const OutcomeCase& c : cases) {
        SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 0);
        SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application",
                  Quoted(BinPath(L"tlvrclient.exe")) + L" --record " + Quoted(record_));
        SetString(HKEY_LOCAL_MACHINE, kKey, L"Target Window Class", kClientClass);
        SetString(HKEY_LOCAL_MACHINE, kKey, L"Clipboard Format", L"TALVERIN job");
        c.arrange();
        jobs_ = FreshJobDirectory(L"delivery jobs");
        jobs_submitted_ = 0;
        const std::wstring job = Submit();
        ASSERT_TRUE(listener.WaitForRecords(++seen, 40000)) << c.name;
        EXPECT_EQ(listener.Records().back().wParam, c.code) << c.name;
        ::Sleep(300);  // the thread's last deletions
        EXPECT_EQ(FileExists(job), c.jobFileLeft) << c.name;
        EXPECT_EQ(FileExists(Page(job)), c.pagesLeft) << c.name;
        CloseClients();
    }
    EXPECT_TRUE(ReceivedJobs().empty());
    // Each failed start of the client (modes 1 and 2 and the command line) is
    // logged with the system's error number.
    size_t logged = 0;
    for (const std::wstring& entry : LogEntries())
        logged += entry.rfind(L"Cannot start " + missing, 0) == 0 && entry.find(L"\nError # ") != std::wstring::npos;
    EXPECT_EQ(logged, 3u);
}

TEST_F(DeliveryTest, TargetWindowMissingInCopyDataModeAfterTheClientStarted) {
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 1);
    SetString(HKEY_LOCAL_MACHINE, kKey, L"Target Window Class", L"No such window class");
    StartAgent();
    Listener listener;
    const std::wstring job = Submit();
    // The client starts but never makes such a window: the search ends after its bound.
    ASSERT_TRUE(listener.WaitForRecords(1, 60000));
    EXPECT_EQ(listener.Records()[0].wParam, 0xF007u);
    EXPECT_TRUE(FileExists(job));
    EXPECT_EQ(CountEntries(L"Sending WM_COPYDATA."), 1u);
}

TEST_F(DeliveryTest, CancelledJobIsLeftAlone) {
    ::CopyFileW(BinPath(L"preprocess_test.exe").c_str(), BinPath(L"preprocess.exe").c_str(), FALSE);
    StartAgent();
    const std::wstring dir = jobs_;
    // The producer's job file gets the test preprocessor's instruction before the agent sees it.
    const std::wstring job = Submit(L"--no-signal");
    WritePrivateProfileStringW(L"Document", L"TestAction", L"cancel", job.c_str());
    WritePrivateProfileStringW(nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(SetNamedEvent(UserPrintEventName()));
    ASSERT_TRUE(WaitForLine(L"Preprocessing finished."));
    ::Sleep(1000);
    EXPECT_EQ(CountEntries(L"Progress indicator started."), 0u);
    EXPECT_EQ(CountEntries(L"Starting converter."), 0u);
    EXPECT_TRUE(FileExists(job));
    EXPECT_TRUE(FileExists(Page(job)));
    EXPECT_FALSE(FileExists(Text(job)));
    EXPECT_TRUE(ReceivedJobs().empty());
}

TEST_F(DeliveryTest, MissingConverterEndsTheJobWithoutDelivery) {
    const std::wstring converter = BinPath(L"tlvrdisp.exe");
    const std::wstring aside = BinPath(L"tlvrdisp.aside");
    ASSERT_TRUE(::MoveFileExW(converter.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING));
    StartAgent();
    Listener listener;
    const std::wstring job = Submit();
    const bool reported = listener.WaitForRecords(1, 30000);
    ::Sleep(1000);
    ::MoveFileExW(aside.c_str(), converter.c_str(), MOVEFILE_REPLACE_EXISTING);
    ASSERT_TRUE(reported);
    EXPECT_EQ(listener.Records()[0].wParam, 0xF010u);
    // The report carries no error number; the log gets it.
    EXPECT_EQ(EntriesStartingWith(L"Cannot start tlvrdisp.exe.\nError # 2: "), 1u);
    EXPECT_FALSE(FileExists(job));
    EXPECT_TRUE(FileExists(Page(job)));
    EXPECT_EQ(CountEntries(L"Progress indicator process terminated."), 1u);
    EXPECT_EQ(CountEntries(L"Run client application."), 0u);
    EXPECT_TRUE(ReceivedJobs().empty());
}

TEST_F(DeliveryTest, AgentInADirectoryWithBlanksAndTwoJobsAtOnce) {
    const std::wstring dir = L"C:\\tlvr test\\agent dir\\";
    ::CreateDirectoryW(L"C:\\tlvr test", nullptr);
    ::CreateDirectoryW(dir.c_str(), nullptr);
    for (const wchar_t* file : {L"vpagent.exe", L"tlvrdisp.exe", L"progress.exe", L"tlvr.lng"})
        ASSERT_TRUE(::CopyFileW(BinPath(file).c_str(), (dir + file).c_str(), FALSE));
    StartAgent(dir + L"vpagent.exe");
    const std::wstring first = Submit();
    const std::wstring second = Submit(L"--to shared");
    ASSERT_TRUE(WaitReceived(2));
    std::vector<std::wstring> paths;
    for (const Received& r : ReceivedJobs()) paths.push_back(r.path);
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::wstring>{first, second}));
    EXPECT_TRUE(FileExists(Text(first)));
    EXPECT_TRUE(FileExists(Text(second)));
}

}  // namespace

namespace {

TEST(WindowActivation, OverlappingActivationsRestoreTheUsersTimeOut) {
    ::SystemParametersInfoW(SPI_SETFOREGROUNDLOCKTIMEOUT, 0, reinterpret_cast<void*>(123456), SPIF_SENDCHANGE);
    tlvr::ProcessHandles client = StartProcess(Quoted(BinPath(L"tlvrclient.exe")) + L" --class \"TALVERIN activation test\"");
    ASSERT_TRUE(client.process);
    ::WaitForInputIdle(client.process.get(), 10000);
    HWND window = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (window = ::FindWindowW(L"TALVERIN activation test", nullptr)) != nullptr; }, 10000));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([window] {
            for (int i = 0; i < 10; ++i) tlvr::ActivateWindow(window);
        });
    for (std::thread& t : threads) t.join();
    DWORD timeout = 0;
    ::SystemParametersInfoW(SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &timeout, 0);
    EXPECT_EQ(timeout, 123456u);
    // In command-line mode the first window of the client's process is the one activated.
    ::EnumWindows(tlvr::ActivateFirstWindowOfProcess, static_cast<LPARAM>(client.processId));
    EXPECT_EQ(::GetForegroundWindow(), window);
    ::TerminateProcess(client.process.get(), 0);
    WaitExit(client, 5000);
}

}  // namespace
