// The whole road of a job under Wine: vpsubmit -> vpagent -> helpers and
// tlvrdisp -> the sample client, in each transfer mode and failure outcome.
#include "activation.h"
#include "harness/agent.h"
#include "harness/emf.h"
#include "harness/events.h"
#include "harness/files.h"
#include "harness/log.h"
#include "harness/printer.h"
#include "harness/processes.h"
#include "harness/registry.h"
#include "harness/watchers.h"

#include <gtest/gtest.h>

#include <functional>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>
#include <algorithm>


using namespace harness;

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
        for (const wchar_t* bound :
             {L"TALVERIN_TEST_SEND_LIMIT", L"TALVERIN_TEST_SEARCH_LIMIT", L"TALVERIN_TEST_NO_SHORT_NAMES"})
            ::SetEnvironmentVariableW(bound, nullptr);
        ::DeleteFileW(BinPath(L"preprocess.exe").c_str());
        DeleteLog();
        ResetSettings();
    }

    void StartAgent(const std::wstring& agentPath = BinPath(L"vpagent.exe")) {
        agent_ = StartAgentProcess(agentPath);
        ASSERT_TRUE(agent_.process) << "the agent did not start, or made no print event";
        idleThreads_ = IdleThreadCount(agent_.processId);
    }
    // Every job thread of the agent has ended: whatever they do is done.
    bool WaitForJobThreads() const { return WaitForThreads(agent_.processId, idleThreads_, 40000); }
    void StopAgent() { StopAgentProcess(agent_); }
    static void CloseClients() { EndWindowsOfClass(kClientClass); }
    // Prints one job; returns its job file.
    std::wstring Submit(const std::wstring& extra = L"") {
        const int id = ++jobs_submitted_;
        EXPECT_EQ(harness::Run(Quoted(BinPath(L"vpsubmit.exe")) + L" " + extra + L" --dir " + Quoted(jobs_) + L" " +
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
    long idleThreads_ = 0;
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
    bool textLeft;           // the converter's text file (none before conversion)
};

TEST_F(DeliveryTest, FilesLeftAfterEachFailure) {
    // The converter keeps the pages here, so that only the agent's deletions show.
    SetDword(HKEY_LOCAL_MACHINE, kKey + L"\\Defaults", L"EMF: Enabled", 1);
    const std::wstring missing = L"C:\\no\\such\\client.exe";
    const OutcomeCase cases[] = {
        {"empty client", [] { SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application", L""); }, 112, false, true, false},
        {"mode 1 without class and title",
         [] {
             SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 1);
             SetString(HKEY_LOCAL_MACHINE, kKey, L"Target Window Class", L"");
         },
         111, false, true, false},
        {"mode 1, client not startable",
         [&] {
             SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 1);
             SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application", missing);
         },
         0xF007, true, true, true},
        {"mode 2, target missing",
         [&] {
             SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 2);
             SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application", missing);
         },
         0xF007, false, false, false},
        {"mode 2, clipboard refuses an empty format",
         [] {
             SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 2);
             SetString(HKEY_LOCAL_MACHINE, kKey, L"Clipboard Format", L"");
         },
         0xF008, false, false, false},
        {"command line, client not startable",
         [&] { SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application", missing); }, 113, false, true, false},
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
        ASSERT_TRUE(WaitForJobThreads()) << c.name;  // the thread's last deletions
        EXPECT_EQ(FileExists(job), c.jobFileLeft) << c.name;
        EXPECT_EQ(FileExists(Page(job)), c.pagesLeft) << c.name;
        EXPECT_EQ(FileExists(Text(job)), c.textLeft) << c.name;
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
    // The agent's search bound, shortened for the test.
    ::SetEnvironmentVariableW(L"TALVERIN_TEST_SEARCH_LIMIT", L"5000");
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
    ASSERT_TRUE(WaitForJobThreads());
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
    const bool reported = listener.WaitForRecords(1, 30000) && WaitForJobThreads();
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


// A preprocessor that hangs (and has started a program that hangs too).
class HungPreprocessorTest : public DeliveryTest {
protected:
    void SetUp() override {
        DeliveryTest::SetUp();
        ::CopyFileW(BinPath(L"preprocess_test.exe").c_str(), BinPath(L"preprocess.exe").c_str(), FALSE);
        childRecord_ = ScratchDir() + L"preprocess child.txt";
        ::DeleteFileW(childRecord_.c_str());
    }
    void TearDown() override {
        ::SetEnvironmentVariableW(L"TALVERIN_TEST_PREPROCESS_LIMIT", nullptr);
        DeliveryTest::TearDown();
        harness::EndPrograms({L"preprocess.exe"}, false);
    }
    std::wstring SubmitHanging() {
        const std::wstring job = Submit(L"--no-signal");
        WritePrivateProfileStringW(L"Document", L"TestAction", L"hang", job.c_str());
        WritePrivateProfileStringW(L"Document", L"TestChildRecord", childRecord_.c_str(), job.c_str());
        WritePrivateProfileStringW(nullptr, nullptr, nullptr, nullptr);
        EXPECT_TRUE(SetNamedEvent(UserPrintEventName()));
        return job;
    }
    // The preprocessor's own child, once it has started it.
    tlvr::UniqueKernelHandle Child() const {
        std::vector<BYTE> pid;
        if (!WaitFor([&] { return !(pid = ReadFileBytes(childRecord_)).empty(); }, 20000)) return {};
        return tlvr::UniqueKernelHandle(::OpenProcess(SYNCHRONIZE, FALSE, std::stoul(std::string(pid.begin(), pid.end()))));
    }
    std::wstring childRecord_;
};

TEST_F(HungPreprocessorTest, ItIsEndedWithWhatItStartedAndTheJobGoesOn) {
    ::SetEnvironmentVariableW(L"TALVERIN_TEST_PREPROCESS_LIMIT", L"3000");
    StartAgent();
    Listener listener;
    const std::wstring job = SubmitHanging();
    const tlvr::UniqueKernelHandle child = Child();
    ASSERT_TRUE(child);
    ASSERT_TRUE(listener.WaitForRecords(1, 30000));
    EXPECT_EQ(listener.Records()[0].wParam, 0xF010u);
    EXPECT_EQ(listener.Records()[0].lParam, static_cast<std::uint64_t>(ERROR_TIMEOUT));
    // As after a preprocessor that did not cancel: converted and delivered.
    ASSERT_TRUE(WaitReceived(1));
    EXPECT_EQ(ReceivedJobs()[0].path, job);
    EXPECT_TRUE(FileExists(Text(job)));
    EXPECT_EQ(::WaitForSingleObject(child.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(harness::RunningPrograms(L"preprocess.exe"), 0);
    EXPECT_EQ(CountEntries(L"Preprocessing finished."), 0u);
}

TEST_F(HungPreprocessorTest, ItEndsWhenTheAgentIsEnded) {
    StartAgent();
    SubmitHanging();
    const tlvr::UniqueKernelHandle child = Child();
    ASSERT_TRUE(child);
    ASSERT_EQ(harness::RunningPrograms(L"preprocess.exe"), 2);
    ::TerminateProcess(agent_.process.get(), 9);
    WaitExit(agent_, 10000);
    agent_ = {};
    EXPECT_EQ(::WaitForSingleObject(child.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(WaitFor([] { return harness::RunningPrograms(L"preprocess.exe") == 0; }, 10000));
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


const std::wstring kSlowClass = L"TALVERIN slow client";

// Copy-data mode against slowclient.exe: busy, hung, late and vanishing clients.
class SlowClientTest : public DeliveryTest {
protected:
    void SetUp() override {
        DeliveryTest::SetUp();
        SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 1);
        SetDword(HKEY_LOCAL_MACHINE, kKey, L"Message ID", 0x1234);
        SetString(HKEY_LOCAL_MACHINE, kKey, L"Target Window Class", kSlowClass);
    }
    void TearDown() override {
        DeliveryTest::TearDown();
        harness::EndPrograms({L"slowclient.exe"}, false);
    }
    std::wstring SlowClient(const std::wstring& options) const {
        return Quoted(BinPath(L"slowclient.exe")) + L" --record " + Quoted(record_) + L" --class " + Quoted(kSlowClass) +
               L" " + options;
    }
    // A client already running when the job comes.
    tlvr::ProcessHandles RunningClient(const std::wstring& options) {
        tlvr::ProcessHandles client = StartProcess(SlowClient(options));
        EXPECT_TRUE(WaitFor([] { return ::FindWindowW(kSlowClass.c_str(), nullptr) != nullptr; }, 10000));
        return client;
    }
};

TEST_F(SlowClientTest, ABusyClientGetsTheNextJobAndNoFalseReport) {
    const tlvr::ProcessHandles client = RunningClient(L"--busy 8000");
    StartAgent();
    Listener listener;
    const std::wstring first = Submit();
    ASSERT_TRUE(WaitReceived(1));
    // The client has handled the first job for more than 5 s without pumping
    // messages, and so looks hung, when the second one is sent.
    ASSERT_TRUE(WaitFor([] { return ::IsHungAppWindow(::FindWindowW(kSlowClass.c_str(), nullptr)) != FALSE; }, 15000));
    const std::wstring second = Submit();
    ASSERT_TRUE(WaitReceived(2, 40000));
    EXPECT_EQ(ReceivedJobs()[0].path, first);
    EXPECT_EQ(ReceivedJobs()[1].path, second);
    EXPECT_EQ(ReceivedJobs()[1].number, 0x1234u);
    // Until the client has answered the second job too (the job's thread
    // ends then): no report at all.
    ASSERT_TRUE(WaitForJobThreads());
    ASSERT_TRUE(listener.Settle());
    EXPECT_TRUE(listener.Records().empty()) << "report " << std::hex << listener.Records()[0].wParam;
    EXPECT_EQ(CountEntries(L"Sending WM_COPYDATA."), 2u);
}

TEST_F(SlowClientTest, AHungClientHoldsTheSendOnlyUpToItsBound) {
    ::SetEnvironmentVariableW(L"TALVERIN_TEST_SEND_LIMIT", L"3000");
    const tlvr::ProcessHandles client = RunningClient(L"--hang");
    StartAgent();
    Listener listener;
    const std::wstring job = Submit();
    ASSERT_TRUE(listener.WaitForRecords(1, 30000));
    EXPECT_EQ(listener.Records()[0].wParam, 0xF007u);
    EXPECT_TRUE(ReceivedJobs().empty());
    EXPECT_EQ(CountEntries(L"WM_COPYDATA not handled by the client (error 1460)."), 1u);
    EXPECT_TRUE(FileExists(job));  // copy-data mode deletes nothing when the client is not reached
}

TEST_F(SlowClientTest, AClientWithASplashScreenGetsTheJob) {
    SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application", SlowClient(L"--late 12000"));
    StartAgent();
    Listener listener;
    const std::wstring job = Submit();
    // Ready for input at once, its window 12 s later.
    ASSERT_TRUE(WaitReceived(1, 60000));
    EXPECT_EQ(ReceivedJobs()[0].path, job);
    ASSERT_TRUE(WaitForJobThreads());
    ASSERT_TRUE(listener.Settle());
    EXPECT_TRUE(listener.Records().empty());
    EXPECT_EQ(CountEntries(L"Progress indicator process terminated."), 1u);
}

// Command-line mode: a client that crashed before it was ever ready cannot
// have taken its job, and is reported; one that ends by itself with a code
// of its own is a client that did its work, whatever the code.
TEST_F(SlowClientTest, ACommandLineClientThatCrashesBeforeItIsReadyIsReported) {
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 0);
    StartAgent();
    const struct {
        const wchar_t* exitCode;
        bool reported;
    } cases[] = {{L"0xC0000005", true}, {L"0xC000013A", true}, {L"7", false}, {L"0", false}};
    size_t jobs = 0;
    for (const auto& c : cases) {
        SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application", SlowClient(L"--exit-on-job " + std::wstring(c.exitCode)));
        Listener listener;
        const std::wstring job = Submit();
        ASSERT_TRUE(WaitForLogEntry(L"Run client application.", ++jobs, 30000)) << Narrow(c.exitCode);
        ASSERT_TRUE(WaitForJobThreads());
        ASSERT_TRUE(listener.Settle());
        const size_t lines =
            CountEntries(L"Client application ended with exit code " + std::wstring(c.exitCode) + L" before it was ready.");
        if (c.reported) {
            ASSERT_EQ(listener.Records().size(), 1u) << Narrow(c.exitCode);
            EXPECT_EQ(listener.Records()[0].wParam, 0xF007u);
            EXPECT_EQ(lines, 1u);
            EXPECT_TRUE(FileExists(job)) << "a job nobody took stays for the next try";
        } else {
            EXPECT_TRUE(listener.Records().empty()) << Narrow(c.exitCode);
            EXPECT_EQ(lines, 0u);
        }
        EXPECT_TRUE(ReceivedJobs().empty());
    }
}

TEST_F(SlowClientTest, AClientThatEndsWithoutAWindowEndsTheSearchAtOnce) {
    ::SetEnvironmentVariableW(L"TALVERIN_TEST_SEARCH_LIMIT", L"120000");
    SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application", SlowClient(L"--no-window 500"));
    StartAgent();
    Listener listener;
    const std::wstring job = Submit();
    const ULONGLONG submitted = ::GetTickCount64();
    ASSERT_TRUE(listener.WaitForRecords(1, 60000));
    const ULONGLONG waited = ::GetTickCount64() - submitted;
    EXPECT_EQ(listener.Records()[0].wParam, 0xF007u);
    // Conversion and a client of half a second: far below the search bound
    // of 120 s that a search going on after the client's end would reach.
    EXPECT_LT(waited, 6000u);
    EXPECT_TRUE(FileExists(job));
}

// progress.exe replaced by slowprogress.exe beside a copy of the agent.
class ProgressIndicatorTest : public DeliveryTest {
protected:
    void SetUp() override {
        DeliveryTest::SetUp();
        ::CreateDirectoryW(kAgentDir.substr(0, kAgentDir.size() - 1).c_str(), nullptr);
        for (const wchar_t* file : {L"vpagent.exe", L"tlvrdisp.exe", L"tlvr.lng"})
            ASSERT_TRUE(::CopyFileW(BinPath(file).c_str(), (kAgentDir + file).c_str(), FALSE));
        ASSERT_TRUE(::CopyFileW(BinPath(L"slowprogress.exe").c_str(), (kAgentDir + L"progress.exe").c_str(), FALSE));
        progressRecord_ = ScratchDir() + L"progress.txt";
    }
    void TearDown() override {
        DeliveryTest::TearDown();
        harness::EndPrograms({L"progress.exe"}, false);
    }
    // The stand-in's "started" or "closed" lines: their process numbers.
    std::vector<DWORD> Recorded(const std::string& what) const {
        std::vector<DWORD> out;
        const std::vector<BYTE> bytes = ReadFileBytes(progressRecord_);
        std::istringstream in(std::string(bytes.begin(), bytes.end()));
        std::string word;
        DWORD pid = 0;
        while (in >> word >> pid)
            if (word == what) out.push_back(pid);
        return out;
    }
    const std::wstring kAgentDir = L"C:\\tlvr slow progress\\";
    std::wstring progressRecord_;
};

TEST_F(ProgressIndicatorTest, OnlyTheJobsOwnIndicatorIsClosedAndItAlwaysEnds) {
    // Another job's indicator, open the whole time.
    tlvr::ProcessHandles other = StartProcess(Quoted(BinPath(L"progress.exe")) + L" C:\\other job.ini");
    HWND otherWindow = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (otherWindow = ::FindWindowW(L"TALVERIN progress indicator", nullptr)) != nullptr; },
                        10000));
    StartAgent(kAgentDir + L"vpagent.exe");
    struct Case {
        const wchar_t* delay;  // until the stand-in shows its window
        bool askedToClose;     // it gets WM_CLOSE (else it is terminated)
    };
    const Case cases[] = {{L"3000", true}, {L"never", false}};
    size_t n = 0;
    for (const Case& c : cases) {
        ::DeleteFileW(progressRecord_.c_str());
        const std::wstring job = Submit(L"--no-signal");
        WritePrivateProfileStringW(L"Document", L"TestProgressDelay", c.delay, job.c_str());
        WritePrivateProfileStringW(L"Document", L"TestProgressRecord", progressRecord_.c_str(), job.c_str());
        WritePrivateProfileStringW(nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(SetNamedEvent(UserPrintEventName()));
        ASSERT_TRUE(WaitReceived(++n, 40000)) << Narrow(c.delay);
        const std::vector<DWORD> started = Recorded("started");
        ASSERT_EQ(started.size(), 1u) << Narrow(c.delay);
        EXPECT_FALSE(ProcessRunning(started[0])) << Narrow(c.delay);
        EXPECT_EQ(Recorded("closed").size(), c.askedToClose ? 1u : 0u) << Narrow(c.delay);
        EXPECT_EQ(CountEntries(L"Progress indicator process terminated."), n) << Narrow(c.delay);
        EXPECT_TRUE(::IsWindow(otherWindow)) << Narrow(c.delay);
        EXPECT_EQ(::WaitForSingleObject(other.process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << Narrow(c.delay);
    }
    ::TerminateProcess(other.process.get(), 0);
    WaitExit(other, 5000);
}

// Job values that name files no printer side made for this user.
class PlantedJobTest : public DeliveryTest {
protected:
    void SetUp() override {
        DeliveryTest::SetUp();
        victim_ = FreshJobDirectory(L"victim");
        planted_ = FreshJobDirectory(L"planted");
        // The victim's files: a page the converter could read, and a document.
        ASSERT_TRUE(RecordPage(victim_ + L"\\thesis.emf", L"Courier New", 10, {{300, 300, L"my thesis"}}));
        WriteFileBytes(victim_ + L"\\thesis.doc", "chapter 1");
    }
    // Stores the job value as a printer side would and signals the agent.
    void Plant(const std::wstring& jobFile) {
        SetString(HKEY_LOCAL_MACHINE, kKey, CurrentUserName(), jobFile);
        ASSERT_TRUE(SetNamedEvent(UserPrintEventName()));
    }
    void ExpectVictimUntouched(const char* name) const {
        EXPECT_EQ(ReadFileBytes(victim_ + L"\\thesis.doc"), std::vector<BYTE>({'c', 'h', 'a', 'p', 't', 'e', 'r', ' ', '1'}))
            << name;
        EXPECT_TRUE(FileExists(victim_ + L"\\thesis.emf")) << name;
        EXPECT_FALSE(FileExists(victim_ + L"\\thesis.txt")) << name;
    }
    std::wstring victim_, planted_;
};

TEST_F(PlantedJobTest, AJobFileListingAnotherFoldersFilesDeletesAndWritesNothingThere) {
    // Clipboard mode with no client to reach: after the converter, the agent
    // discards the job's files.
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 2);
    SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application", L"C:\\no\\such\\client.exe");
    StartAgent();
    Listener listener;
    struct Case {
        DWORD keepPages;      // "EMF: Enabled"; either way the converter's refused page leaves [EMF] to the agent
        size_t agentRefusals;  // pages the agent's discard found listed and left
    };
    const Case cases[] = {{0, 2}, {1, 2}};
    size_t seen = 0;
    for (const Case& c : cases) {
        SetDword(HKEY_LOCAL_MACHINE, kKey + L"\\Defaults", L"EMF: Enabled", c.keepPages);
        // Written by someone else, in a folder of their own, listing the victim's files.
        const std::wstring job = planted_ + L"\\job.ini";
        WritePrivateProfileStringW(L"Device", L"DeviceName", L"TALVERIN", job.c_str());
        WritePrivateProfileStringW(L"EMF", L"Count", L"2", job.c_str());
        WritePrivateProfileStringW(L"EMF", L"File0", (victim_ + L"\\thesis.emf").c_str(), job.c_str());
        WritePrivateProfileStringW(L"EMF", L"File1", (planted_ + L"\\..\\victim\\thesis.doc").c_str(), job.c_str());
        WritePrivateProfileStringW(nullptr, nullptr, nullptr, nullptr);
        const size_t refusedBefore = CountEntries(L"Page file not beside the job description file: left in place.");
        Plant(job);
        seen += 2;
        ASSERT_TRUE(listener.WaitForRecords(seen, 40000)) << c.keepPages;
        EXPECT_EQ(listener.Records()[seen - 2].wParam, 0xF048u) << c.keepPages;  // the converter refuses the page
        EXPECT_EQ(listener.Records()[seen - 1].wParam, 0xF007u) << c.keepPages;
        // The planted file itself is a job file, and goes.
        ASSERT_TRUE(WaitFor([&] { return !FileExists(job); }, 5000)) << c.keepPages;
        ExpectVictimUntouched(c.keepPages ? "pages kept by the converter" : "pages deleted by the converter");
        EXPECT_EQ(CountEntries(L"Page file not beside the job description file: left in place.") - refusedBefore,
                  c.agentRefusals);
    }
}

TEST_F(PlantedJobTest, AJobValueNamingAnotherFileLeavesItInPlace) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::uint64_t code;
    };
    const Case cases[] = {
        {"empty client", [] { SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application", L""); }, 112},
        {"command line, client not startable",
         [] { SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application", L"C:\\no\\such\\client.exe"); }, 113},
    };
    StartAgent();
    Listener listener;
    size_t seen = 0;
    for (const Case& c : cases) {
        c.arrange();
        Plant(victim_ + L"\\thesis.doc");
        ASSERT_TRUE(listener.WaitForRecords(++seen, 40000)) << c.name;
        EXPECT_EQ(listener.Records().back().wParam, c.code) << c.name;
        ASSERT_TRUE(WaitForLine(L"Not a job description file: left in place.", seen)) << c.name;
        ExpectVictimUntouched(c.name);
    }
}

void SetClipboardText(const std::wstring& text) {
    ASSERT_TRUE(::OpenClipboard(nullptr));
    ::EmptyClipboard();
    HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
    std::copy(text.c_str(), text.c_str() + text.size() + 1, static_cast<wchar_t*>(::GlobalLock(block)));
    ::GlobalUnlock(block);
    EXPECT_TRUE(::SetClipboardData(CF_UNICODETEXT, block));
    ::CloseClipboard();
}

std::wstring ClipboardText() {
    std::wstring text;
    if (!::OpenClipboard(nullptr)) return L"(clipboard busy)";
    if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
        text = static_cast<const wchar_t*>(::GlobalLock(data));
        ::GlobalUnlock(data);
    }
    ::CloseClipboard();
    return text;
}

TEST_F(DeliveryTest, ClipboardModeLeavesTheUsersClipboardWhenNothingIsDelivered) {
    struct Case {
        const char* name;
        const wchar_t* value;
        const wchar_t* setting;
        std::uint64_t code;
    };
    const Case cases[] = {
        {"no target window", L"Client Application", L"C:\\no\\such\\client.exe", 0xF007},
        {"a format the clipboard refuses", L"Clipboard Format", L"", 0xF008},
    };
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 2);
    StartAgent();
    Listener listener;
    size_t seen = 0;
    for (const Case& c : cases) {
        SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application",
                  Quoted(BinPath(L"tlvrclient.exe")) + L" --record " + Quoted(record_));
        SetString(HKEY_LOCAL_MACHINE, kKey, L"Clipboard Format", L"TALVERIN job");
        SetString(HKEY_LOCAL_MACHINE, kKey, c.value, c.setting);
        SetClipboardText(L"the user's own text");
        Submit();
        ASSERT_TRUE(listener.WaitForRecords(++seen, 40000)) << c.name;
        EXPECT_EQ(listener.Records().back().wParam, c.code) << c.name;
        EXPECT_EQ(Narrow(ClipboardText()), "the user's own text") << c.name;
        CloseClients();
    }
    EXPECT_TRUE(ReceivedJobs().empty());
}

TEST_F(DeliveryTest, ClipboardJobsAtTheSameMomentEachReachTheClientOnce) {
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 2);
    tlvr::ProcessHandles client = StartProcess(Quoted(BinPath(L"tlvrclient.exe")) + L" --record " + Quoted(record_));
    ASSERT_TRUE(WaitFor([] { return ::FindWindowW(kClientClass.c_str(), nullptr) != nullptr; }, 10000));
    StartAgent();
    constexpr int kJobs = 8;
    std::vector<tlvr::ProcessHandles> producers;
    for (int i = 0; i < kJobs; ++i)
        producers.push_back(StartProcess(Quoted(BinPath(L"vpsubmit.exe")) + L" --dir " + Quoted(jobs_) + L" " + Quoted(input_)));
    for (tlvr::ProcessHandles& producer : producers) ASSERT_EQ(WaitExit(producer, 120000), 0u);
    ASSERT_TRUE(WaitReceived(kJobs, 60000)) << ReceivedJobs().size();
    // A job posted twice would be in the client's queue by then.
    ASSERT_TRUE(WaitForJobThreads());
    std::vector<std::wstring> paths, expected;
    for (const Received& r : ReceivedJobs()) paths.push_back(r.path);
    for (int id = 1; id <= kJobs; ++id) expected.push_back(jobs_ + L"\\job_" + std::to_wstring(id) + L".ini");
    std::sort(paths.begin(), paths.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(paths, expected);
}

const std::wstring kJobFormat = L"TALVERIN job";

// Clipboard mode against slowclient.exe and other programs at the clipboard.
class ClipboardTest : public SlowClientTest {
protected:
    void SetUp() override {
        SlowClientTest::SetUp();
        SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 2);
        SetDword(HKEY_LOCAL_MACHINE, kKey, L"Message ID", 0x8123);
        SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application", ClipboardClient(L""));
        watchRecord_ = ScratchDir() + L"clipwatch.txt";
        ::DeleteFileW(watchRecord_.c_str());
    }
    void TearDown() override {
        for (const wchar_t* bound : {L"TALVERIN_TEST_READ_LIMIT", L"TALVERIN_TEST_QUEUE_LIMIT"})
            ::SetEnvironmentVariableW(bound, nullptr);
        SlowClientTest::TearDown();
        harness::EndPrograms({L"clipwatch.exe"}, false);
    }
    std::wstring ClipboardClient(const std::wstring& options) const {
        return SlowClient(L"--clipboard " + Quoted(kJobFormat) + L" " + options);
    }
    tlvr::ProcessHandles RunningClipboardClient(const std::wstring& options) {
        return RunningClient(L"--clipboard " + Quoted(kJobFormat) + L" " + options);
    }
    // clipwatch.exe with its options; waits until its window shows that it
    // is at work (for --hold: that it has the clipboard).
    tlvr::ProcessHandles Clipwatch(const std::wstring& options, const wchar_t* windowClass) {
        tlvr::ProcessHandles watcher = StartProcess(Quoted(BinPath(L"clipwatch.exe")) + L" --format " + Quoted(kJobFormat) +
                                                    L" --record " + Quoted(watchRecord_) + L" " + options);
        EXPECT_TRUE(WaitFor([&] {
            HWND w = ::FindWindowW(windowClass, nullptr);
            return w && ::IsWindowVisible(w);
        }, 10000));
        return watcher;
    }
    size_t WatcherLines(const std::string& head) const {
        const std::vector<BYTE> bytes = ReadFileBytes(watchRecord_);
        std::istringstream in(std::string(bytes.begin(), bytes.end()));
        size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line.rfind(head, 0) == 0;
        return n;
    }
    static bool UsersTextBack() {
        return WaitFor([] { return ClipboardText() == L"the user's own text"; }, 10000);
    }
    std::wstring watchRecord_;
};

// A clipboard-history-like reader asks for every job as it comes: it gets
// nothing, and each job still reaches the client once. The user's own text
// is on the clipboard again afterwards.
// A device-independent bitmap of one pixel, as the user's clipboard may hold
// beside a text.
std::vector<BYTE> OnePixelDib() {
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = 1;
    header.biHeight = 1;
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = BI_RGB;
    std::vector<BYTE> dib(sizeof header + 4, 0);
    std::memcpy(dib.data(), &header, sizeof header);
    dib[sizeof header] = 0x10;  // one blue-green-red pixel and its padding
    dib[sizeof header + 1] = 0x20;
    dib[sizeof header + 2] = 0x30;
    return dib;
}

// Adds a format to what the clipboard holds.
void AddClipboardBytes(UINT format, const std::vector<BYTE>& bytes) {
    ASSERT_TRUE(::OpenClipboard(nullptr));
    HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    std::copy(bytes.begin(), bytes.end(), static_cast<BYTE*>(::GlobalLock(block)));
    ::GlobalUnlock(block);
    EXPECT_TRUE(::SetClipboardData(format, block));
    ::CloseClipboard();
}

std::vector<BYTE> ClipboardBytes(UINT format) {
    std::vector<BYTE> bytes;
    if (!::OpenClipboard(nullptr)) return bytes;
    if (HANDLE data = ::GetClipboardData(format)) {
        const BYTE* p = static_cast<const BYTE*>(::GlobalLock(data));
        if (p) bytes.assign(p, p + ::GlobalSize(data));
        ::GlobalUnlock(data);
    }
    ::CloseClipboard();
    return bytes;
}

TEST_F(ClipboardTest, OnlyTheClientsReadCountsAndTheUsersClipboardComesBack) {
    // The user's clipboard: a text, a bitmap and a metafile picture.
    SetClipboardText(L"the user's own text");
    AddClipboardBytes(CF_DIB, OnePixelDib());
    {
        HDC recorder = ::CreateEnhMetaFileW(nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(recorder);
        ::Rectangle(recorder, 0, 0, 10, 10);
        HENHMETAFILE picture = ::CloseEnhMetaFile(recorder);
        ASSERT_TRUE(::OpenClipboard(nullptr));
        EXPECT_TRUE(::SetClipboardData(CF_ENHMETAFILE, picture));
        ::CloseClipboard();
    }
    const tlvr::ProcessHandles watcher = Clipwatch(L"", L"TALVERIN clipboard watcher");
    const tlvr::ProcessHandles client = RunningClipboardClient(L"");
    StartAgent();
    Listener listener;
    std::vector<std::wstring> jobs;
    const ULONGLONG start = ::GetTickCount64();
    for (int i = 0; i < 3; ++i) jobs.push_back(Submit());
    ASSERT_TRUE(WaitReceived(3, 60000));
    const std::vector<BYTE> dib = OnePixelDib();
    EXPECT_TRUE(WaitFor([&] {
        const std::vector<BYTE> back = ClipboardBytes(CF_DIB);
        return back.size() >= dib.size() && std::equal(dib.begin(), dib.end(), back.begin());
    }, 10000));
    EXPECT_TRUE(::IsClipboardFormatAvailable(CF_ENHMETAFILE));
    std::printf("[ figure ] 3 clipboard jobs with a clipboard-history-like reader: all read by the client %llu ms "
                "after the first producer started\n",
                ::GetTickCount64() - start);
    EXPECT_TRUE(UsersTextBack());
    std::vector<std::wstring> paths;
    for (const Received& r : ReceivedJobs()) {
        EXPECT_EQ(r.mode, "clipboard");
        EXPECT_EQ(r.number, 0x8123u);
        paths.push_back(r.path);
    }
    std::sort(paths.begin(), paths.end());
    std::sort(jobs.begin(), jobs.end());
    EXPECT_EQ(paths, jobs);
    EXPECT_TRUE(listener.Records().empty());
    // The reader did ask, and was told there was nothing.
    EXPECT_GE(WatcherLines("none"), 1u);
    EXPECT_GE(CountEntries(L"Another program asked for the job on the clipboard and got nothing: it is for the client."),
              1u);
}

// A client that ends, or loses its window, before it reads: reported at
// once (not after the read bound), the job discarded with its text, the
// user's clipboard back, and the next job gets through.
TEST_F(ClipboardTest, AClientThatGoesBeforeReadingIsReported) {
    ::SetEnvironmentVariableW(L"TALVERIN_TEST_READ_LIMIT", L"120000");
    SetClipboardText(L"the user's own text");
    StartAgent();
    Listener listener;
    size_t seen = 0;
    // A fresh folder for each job: the producer reuses the names of
    // discarded jobs.
    for (const wchar_t* gone : {L"end", L"window"}) {
        jobs_ = FreshJobDirectory(std::wstring(L"gone ") + gone);
        jobs_submitted_ = 0;
        const tlvr::ProcessHandles client = RunningClipboardClient(L"--gone-on-job " + std::wstring(gone));
        const std::wstring job = Submit();
        const ULONGLONG submitted = ::GetTickCount64();
        ASSERT_TRUE(listener.WaitForRecords(++seen, 60000)) << Narrow(gone);
        EXPECT_LT(::GetTickCount64() - submitted, 30000u) << Narrow(gone);
        EXPECT_EQ(listener.Records().back().wParam, 0xF007u) << Narrow(gone);
        EXPECT_TRUE(WaitFor([&] { return !FileExists(job); }, 10000)) << Narrow(gone);
        EXPECT_FALSE(FileExists(Text(job))) << Narrow(gone);
        EXPECT_TRUE(UsersTextBack()) << Narrow(gone);
        harness::EndPrograms({L"slowclient.exe"}, false);
    }
    EXPECT_EQ(CountEntries(L"The client ended, or its window went, before it read the job."), 2u);
    EXPECT_TRUE(ReceivedJobs().empty());
    const tlvr::ProcessHandles client = RunningClipboardClient(L"");
    jobs_ = FreshJobDirectory(L"next");
    jobs_submitted_ = 0;
    const std::wstring next = Submit();
    ASSERT_TRUE(WaitReceived(1, 30000));
    EXPECT_EQ(ReceivedJobs()[0].path, next);
}

TEST_F(ClipboardTest, AClientWithASplashScreenGetsTheJob) {
    SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application", ClipboardClient(L"--late 5000"));
    StartAgent();
    Listener listener;
    const std::wstring job = Submit();
    // Ready for input at once, its window 5 s later.
    ASSERT_TRUE(WaitReceived(1, 60000));
    EXPECT_EQ(ReceivedJobs()[0].path, job);
    EXPECT_TRUE(listener.Records().empty());
}

// Another program holding the clipboard open: a job waits while it holds it
// a short time, and is reported (its files kept) when it holds it longer
// than the agent waits for the clipboard.
TEST_F(ClipboardTest, AProgramHoldingTheClipboardDelaysTheJobOnlyWhileItHoldsIt) {
    const tlvr::ProcessHandles client = RunningClipboardClient(L"");
    StartAgent();
    Listener listener;
    struct Case {
        DWORD hold;
        bool delivered;
    };
    const Case cases[] = {{2000, true}, {20000, false}};
    size_t received = 0;
    for (const Case& c : cases) {
        tlvr::ProcessHandles holder = Clipwatch(L"--hold " + std::to_wstring(c.hold), L"TALVERIN clipboard holder");
        const ULONGLONG start = ::GetTickCount64();
        const std::wstring job = Submit();
        if (c.delivered) {
            ASSERT_TRUE(WaitReceived(++received, 30000)) << c.hold;
            std::printf("[ figure ] clipboard held %lu ms by another program: job delivered %llu ms after the producer "
                        "started\n",
                        c.hold, ::GetTickCount64() - start);
            EXPECT_EQ(ReceivedJobs().back().path, job);
            EXPECT_TRUE(listener.Records().empty()) << c.hold;
        } else {
            ASSERT_TRUE(listener.WaitForRecords(1, 40000)) << c.hold;
            EXPECT_EQ(listener.Records()[0].wParam, 0xF009u);
            EXPECT_TRUE(FileExists(job));
            EXPECT_TRUE(FileExists(Text(job)));
            EXPECT_EQ(ReceivedJobs().size(), received);
        }
        WaitExit(holder, 30000);
    }
}

// An agent ended while a job waits on the clipboard for its client: ended
// by its kill event, it takes the offer back and puts the user's text back;
// killed outright, it can put nothing back (the user's text lived in it),
// but no promise is left that nobody keeps either (the system drops a
// delayed format with its owner).
TEST_F(ClipboardTest, AnAgentEndedMidHandOverLeavesNoOfferBehind) {
    const tlvr::ProcessHandles client = RunningClipboardClient(L"--hang");  // told, but never reads
    const UINT format = ::RegisterClipboardFormatW(kJobFormat.c_str());
    for (const bool killed : {false, true}) {
        SetClipboardText(L"the user's own text");
        StartAgent();
        Submit();
        ASSERT_TRUE(WaitFor([&] { return ::IsClipboardFormatAvailable(format) != FALSE; }, 30000)) << killed;
        if (killed) {
            ::TerminateProcess(agent_.process.get(), 9);
            WaitExit(agent_, 10000);
            agent_ = {};
        } else {
            StopAgent();
        }
        EXPECT_TRUE(WaitFor([&] { return ::IsClipboardFormatAvailable(format) == FALSE; }, 5000)) << killed;
        if (!killed) {
            EXPECT_EQ(Narrow(ClipboardText()), "the user's own text");
        }
    }
    EXPECT_TRUE(ReceivedJobs().empty());
}

// With a client that never reads, each hand-over holds the queue up to the
// read bound; a job that cannot get its turn within the queue bound is
// reported and kept, never handed over out of turn.
TEST_F(ClipboardTest, AJobWaitsItsTurnOrIsReported) {
    ::SetEnvironmentVariableW(L"TALVERIN_TEST_READ_LIMIT", L"8000");
    ::SetEnvironmentVariableW(L"TALVERIN_TEST_QUEUE_LIMIT", L"3000");
    const tlvr::ProcessHandles client = RunningClipboardClient(L"--hang");
    StartAgent();
    Listener listener;
    const std::wstring first = Submit();
    const std::wstring second = Submit();
    ASSERT_TRUE(listener.WaitForRecords(2, 60000));
    EXPECT_EQ(listener.Records()[0].wParam, 0xF009u);  // the job that waited
    EXPECT_EQ(listener.Records()[1].wParam, 0xF007u);  // the one the client never read
    EXPECT_TRUE(WaitFor([&] { return FileExists(first) + FileExists(second) == 1; }, 10000));
    EXPECT_EQ(CountEntries(L"Earlier clipboard hand-overs did not end in time; this job is not handed over."), 1u);
    EXPECT_EQ(CountEntries(L"The client did not read the job from the clipboard in time."), 1u);
    EXPECT_TRUE(ReceivedJobs().empty());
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

namespace {

// True when the thread's ANSI code page lacks the character.
bool OutsideTheCodePage(const wchar_t* text) {
    BOOL usedDefault = FALSE;
    char bytes[16];
    ::WideCharToMultiByte(CP_THREAD_ACP, WC_NO_BEST_FIT_CHARS, text, -1, bytes, sizeof bytes, nullptr, &usedDefault);
    return usedDefault != FALSE;
}

}  // namespace

// A job folder with a character the ANSI code page lacks: the job file keeps
// every path, the converter finds the pages, and the modes that hand over an
// ANSI path hand over the short form of the same file.
TEST_F(DeliveryTest, PathsOutsideTheCodePageSurvive) {
    if (!OutsideTheCodePage(L"\u0141")) GTEST_SKIP() << "the ANSI code page holds U+0141";
    jobs_ = FreshJobDirectory(L"jobs \u0141");
    StartAgent();
    struct Case {
        DWORD mode;
        const char* received;
        bool shortForm;
    };
    const Case cases[] = {{0, "commandline", false}, {1, "copydata", true}, {2, "clipboard", true}};
    size_t n = 0;
    for (const Case& c : cases) {
        SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", c.mode);
        const std::wstring job = Submit();
        const std::vector<BYTE> bytes = ReadFileBytes(job);
        ASSERT_GE(bytes.size(), 2u) << c.mode;
        EXPECT_TRUE(bytes[0] == 0xFF && bytes[1] == 0xFE) << c.mode;  // the job file is UTF-16
        ASSERT_TRUE(WaitReceived(++n)) << c.mode;
        const Received r = ReceivedJobs().back();
        EXPECT_EQ(r.mode, c.received);
        if (c.shortForm) {
            EXPECT_NE(r.path, job) << c.mode;
            wchar_t longForm[MAX_PATH] = {};
            ASSERT_GT(::GetLongPathNameW(r.path.c_str(), longForm, MAX_PATH), 0u) << c.mode;
            EXPECT_EQ(longForm, job) << c.mode;
        } else {
            EXPECT_EQ(r.path, job) << c.mode;
        }
        // The converter found the pages and recorded its text under the true name.
        EXPECT_EQ(JobString(job, L"TXT", L"File0"), Text(job)) << c.mode;
        const std::vector<BYTE> text = ReadFileBytes(Text(job));
        EXPECT_EQ(std::string(text.begin(), text.end()), "Dear client,\r\nhere is your text.\r\n") << c.mode;
        EXPECT_FALSE(FileExists(Page(job))) << c.mode;
    }
    const std::vector<std::wstring> entries = LogEntries();
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const std::wstring& e) {
                                return e.rfind(L"Job file path handed over in its short form: ", 0) == 0;
                            }),
              2);
}

// A path the code page cannot hold and that has no short form (the file is
// gone) is refused with a report that says so.
TEST_F(DeliveryTest, PathWithoutAnAnsiFormIsRefusedWithItsReason) {
    if (!OutsideTheCodePage(L"\u0141")) GTEST_SKIP() << "the ANSI code page holds U+0141";
    jobs_ = FreshJobDirectory(L"jobs \u0141");
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 1);
    ::CopyFileW(BinPath(L"preprocess_test.exe").c_str(), BinPath(L"preprocess.exe").c_str(), FALSE);
    StartAgent();
    Listener listener;
    const std::wstring job = Submit(L"--no-signal");
    WritePrivateProfileStringW(L"Document", L"TestAction", L"delete", job.c_str());
    WritePrivateProfileStringW(nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(SetNamedEvent(UserPrintEventName()));
    ASSERT_TRUE(WaitForLine(L"Sending WM_COPYDATA."));
    ASSERT_TRUE(WaitFor([&] {
        for (const Broadcast& b : listener.Records())
            if (b.wParam == 0xF007) return true;
        return false;
    }, 10000));
    std::vector<Broadcast> reports;
    for (const Broadcast& b : listener.Records())
        if (b.wParam == 0xF007) reports.push_back(b);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].lParam, static_cast<std::uint64_t>(ERROR_NO_UNICODE_TRANSLATION));
    const std::wstring reason =
        L"Target application is inaccessible: the job file's path cannot be handed over in the ANSI code page, and it "
        L"has no short form that could:\n" + job;
    const std::vector<std::wstring> entries = LogEntries();
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [&](const std::wstring& e) { return e.rfind(reason, 0) == 0; }),
              1);
    EXPECT_TRUE(ReceivedJobs().empty());
}

// On a volume without short names, the modes that hand over an ANSI path
// hand over a copy of the job file from a folder of the user's whose path the
// code page holds. The copy lists the same text files; the original goes
// once the client has the copy.
TEST_F(DeliveryTest, PathWithoutAShortFormIsHandedOverAsACopy) {
    if (!OutsideTheCodePage(L"\u0141")) GTEST_SKIP() << "the ANSI code page holds U+0141";
    jobs_ = FreshJobDirectory(L"jobs \u0141");
    ::SetEnvironmentVariableW(L"TALVERIN_TEST_NO_SHORT_NAMES", L"1");
    StartAgent();
    Listener listener;
    struct Case {
        DWORD mode;
        const char* received;
    };
    const Case cases[] = {{1, "copydata"}, {2, "clipboard"}};
    size_t n = 0;
    for (const Case& c : cases) {
        SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", c.mode);
        const std::wstring job = Submit();
        ASSERT_TRUE(WaitReceived(++n)) << c.mode;
        const Received r = ReceivedJobs().back();
        EXPECT_EQ(r.mode, c.received);
        EXPECT_NE(r.path.find(L"\\TALVERIN\\Jobs\\job "), std::wstring::npos) << Narrow(r.path);
        EXPECT_EQ(JobString(r.path, L"TXT", L"File0"), Text(job)) << c.mode;
        EXPECT_TRUE(FileExists(Text(job))) << c.mode;
        EXPECT_TRUE(WaitFor([&] { return !FileExists(job); }, 10000)) << c.mode;
        ::DeleteFileW(r.path.c_str());
    }
    EXPECT_TRUE(listener.Records().empty());
    EXPECT_EQ(EntriesStartingWith(L"Job file handed over as a copy: "), 2u);
}

// The agent's discard of a job of thousands of pages deletes every page.
TEST_F(DeliveryTest, DiscardOfThousandsOfPagesLeavesNone) {
    SetDword(HKEY_LOCAL_MACHINE, kKey + L"\\Defaults", L"TXT: Enabled", 0);
    SetDword(HKEY_LOCAL_MACHINE, kKey + L"\\Defaults", L"EMF: Enabled", 1);  // only the agent deletes here
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 2);
    SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application", L"C:\\no\\such\\client.exe");
    const std::wstring jobFile = jobs_ + L"\\many.ini";
    const std::vector<std::wstring> pages = WriteManyPageJob(jobFile, 4000);
    StartAgent();
    // Stored once the agent's start-up has looked for jobs left in the values.
    ASSERT_TRUE(WaitForLogEntry(L"No job was left behind."));
    SetString(HKEY_LOCAL_MACHINE, kKey, CurrentUserName(), jobFile);
    Listener listener;
    ASSERT_TRUE(SetNamedEvent(UserPrintEventName()));
    ASSERT_TRUE(listener.WaitForRecords(1, 40000));
    EXPECT_EQ(listener.Records()[0].wParam, 0xF007u);
    ASSERT_TRUE(WaitFor([&] { return !FileExists(jobFile); }, 20000));
    EXPECT_EQ(std::count_if(pages.begin(), pages.end(), FileExists), 0);
}
