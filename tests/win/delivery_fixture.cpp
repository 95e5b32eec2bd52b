/*
 * Each delivery test gets a fresh, known setup: settings are reset and rewritten, the log and
 * record file are deleted, and a new job folder and input letter are made. The recording client is
 * registered as the client application, writing what it receives into record_. A test starts the
 * agent, submits jobs through vpsubmit.exe into jobs_, and reads record_ back with ReceivedJobs.
 * The free helpers derive page and text paths, count log entries, use the clipboard, and start the
 * slow client.
 */
#include "delivery_fixture.h"

#include "harness/agent.h"
#include "harness/files.h"
#include "harness/log.h"
#include "harness/printer.h"
#include "harness/registry.h"

#include <algorithm>
#include <sstream>

namespace delivery {

using namespace harness;

void DeliveryTest::SetUp() {
    InstallPrinter();
    // Reset before the values below are written, so no setting from an earlier test survives.
    ResetSettings();
    DeleteLog();
    CloseClients();
    ::DeleteFileW(BinPath(L"preprocess.exe").c_str());
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Log", 1);
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Message Mode", 1);
    SetDword(HKEY_LOCAL_MACHINE, kKey + L"\\Defaults", L"TXT: Enabled", 1);
    SetDword(HKEY_LOCAL_MACHINE, kKey + L"\\Defaults", L"TXT: Keep formatting", 0);
    // The record is deleted so that ReceivedJobs counts only this test's deliveries.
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

void DeliveryTest::TearDown() {
    StopAgent();
    CloseClients();
    // These variables bound the agent's sending, searching and short names; they are cleared so
    // the next test does not inherit them.
    for (const wchar_t* bound :
         {L"TALVERIN_TEST_SEND_LIMIT", L"TALVERIN_TEST_SEARCH_LIMIT", L"TALVERIN_TEST_NO_SHORT_NAMES"})
        ::SetEnvironmentVariableW(bound, nullptr);
    ::DeleteFileW(BinPath(L"preprocess.exe").c_str());
    DeleteLog();
    ResetSettings();
}

void DeliveryTest::StartAgent(const std::wstring& agentPath) {
    agent_ = StartAgentProcess(agentPath);
    ASSERT_TRUE(agent_.process) << "the agent did not start, or made no print event";
    // The idle thread count taken right after start is the baseline that WaitForJobThreads waits
    // to return to.
    idleThreads_ = IdleThreadCount(agent_.processId);
}

bool DeliveryTest::WaitForJobThreads() const { return WaitForThreads(agent_.processId, idleThreads_, 40000); }

void DeliveryTest::StopAgent() { StopAgentProcess(agent_); }

void DeliveryTest::CloseClients() { EndWindowsOfClass(kClientClass); }

std::wstring DeliveryTest::Submit(const std::wstring& extra) {
    // The job file's name comes from a per-test counter, not from vpsubmit's output: the second
    // Submit in a test returns jobs_\job_2.ini. The counter goes up even when the run fails.
    const int id = ++jobs_submitted_;
    EXPECT_EQ(harness::Run(Quoted(BinPath(L"vpsubmit.exe")) + L" " + extra + L" --dir " + Quoted(jobs_) + L" " +
                           Quoted(input_)),
              0u);
    return jobs_ + L"\\job_" + std::to_wstring(id) + L".ini";
}

std::vector<Received> DeliveryTest::ReceivedJobs() const {
    std::vector<Received> out;
    const std::vector<BYTE> bytes = ReadFileBytes(record_);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string line;
    // Each record line holds a mode, a number and a path, e.g. "A 7 C:\j\job_1.ini" gives mode
    // "A", number 7 and path C:\j\job_1.ini.
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Received r;
        fields >> r.mode >> r.number;
        std::string path;
        std::getline(fields, path);
        // The getline after the number keeps the separating space, which substr(1) drops; an empty
        // rest gives an empty path.
        r.path = Widen(path.empty() ? path : path.substr(1));
        out.push_back(r);
    }
    return out;
}

bool DeliveryTest::WaitReceived(size_t count, DWORD timeoutMs) const {
    return WaitFor([&] { return ReceivedJobs().size() >= count; }, timeoutMs);
}

bool DeliveryTest::WaitForLine(const std::wstring& line, size_t count) { return WaitForLogEntry(line, count, 40000); }

// The last four characters of the job file, its ".ini", are cut off, so job_3.ini gives
// job_3_p0001.emf.
std::wstring Page(const std::wstring& jobFile) { return jobFile.substr(0, jobFile.size() - 4) + L"_p0001.emf"; }
std::wstring Text(const std::wstring& jobFile) { return jobFile.substr(0, jobFile.size() - 4) + L"_p0001.txt"; }

size_t EntriesStartingWith(const std::wstring& head) {
    size_t n = 0;
    // compare returns 0 only when the entry begins with head, and the bool adds 1 for each match.
    for (const std::wstring& entry : LogEntries()) n += entry.compare(0, head.size(), head) == 0;
    return n;
}

void SetClipboardText(const std::wstring& text) {
    ASSERT_TRUE(::OpenClipboard(nullptr));
    ::EmptyClipboard();
    // The size and the copy both include the terminating null, which CF_UNICODETEXT needs.
    HGLOBAL block = ::GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
    std::copy(text.c_str(), text.c_str() + text.size() + 1, static_cast<wchar_t*>(::GlobalLock(block)));
    ::GlobalUnlock(block);
    EXPECT_TRUE(::SetClipboardData(CF_UNICODETEXT, block));
    ::CloseClipboard();
}

std::wstring ClipboardText() {
    std::wstring text;
    // A marker text, not an empty one, so a failed comparison shows that the clipboard could not
    // be opened.
    if (!::OpenClipboard(nullptr)) return L"(clipboard busy)";
    if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
        text = static_cast<const wchar_t*>(::GlobalLock(data));
        ::GlobalUnlock(data);
    }
    ::CloseClipboard();
    return text;
}

std::wstring SlowClientLine(const std::wstring& record, const std::wstring& options) {
    return Quoted(BinPath(L"slowclient.exe")) + L" --record " + Quoted(record) + L" --class " + Quoted(kSlowClass) +
           L" " + options;
}

tlvr::ProcessHandles StartSlowClient(const std::wstring& record, const std::wstring& options) {
    // Returns the handles even when the window never shows; the EXPECT records the failure.
    tlvr::ProcessHandles client = StartProcess(SlowClientLine(record, options));
    // A program's first window under Wine on a loaded machine: a minute.
    EXPECT_TRUE(WaitFor([] { return ::FindWindowW(kSlowClass.c_str(), nullptr) != nullptr; }, 60000));
    return client;
}

}  // namespace delivery
