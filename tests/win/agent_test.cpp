// The real vpagent.exe under Wine.
#include "harness/events.h"
#include "harness/files.h"
#include "harness/log.h"
#include "harness/processes.h"
#include "harness/registry.h"
#include "harness/watchers.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace harness;

namespace {

const std::wstring kKey = L"Software\\TALVERIN";
const std::wstring kWineVersionKey = L"Software\\Wine\\AppDefaults\\vpagent.exe";

std::wstring PrintEventName() { return UserPrintEventName(); }
const std::wstring kSharedEvent = L"Global\\TALVERIN_shared_printing_event";
const std::wstring kKillEvent = L"Global\\TALVERIN_killevent";

class AgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSettings();
        DeleteTree(HKEY_CURRENT_USER, kWineVersionKey);
        DeleteLog();
        SetDword(HKEY_LOCAL_MACHINE, kKey, L"Log", 1);
    }
    void TearDown() override {
        for (tlvr::ProcessHandles& agent : agents_) {
            if (!agent.process) continue;
            SetNamedEvent(kKillEvent);
            SetNamedEvent(L"TALVERIN_killevent");
            WaitExit(agent, 10000);
        }
        DeleteTree(HKEY_CURRENT_USER, kWineVersionKey);
        DeleteLog();
        ResetSettings();
    }

    // Starts an agent and waits until it waits for events.
    tlvr::ProcessHandles& StartAgent(const std::wstring& readyEvent) {
        agents_.push_back(StartProcess(Quoted(BinPath(L"vpagent.exe"))));
        EXPECT_TRUE(agents_.back().process);
        EXPECT_TRUE(WaitFor([&] { return EventExists(readyEvent); }, 15000));
        return agents_.back();
    }
    DWORD StopAgent(tlvr::ProcessHandles& agent, const std::wstring& killEvent = kKillEvent) {
        EXPECT_TRUE(SetNamedEvent(killEvent));
        return WaitExit(agent, 15000);
    }

    std::vector<tlvr::ProcessHandles> agents_;
};

TEST_F(AgentTest, KillEventEndsTheAgentWithItsLastLines) {
    tlvr::ProcessHandles& agent = StartAgent(PrintEventName());
    ASSERT_TRUE(WaitForLogEntry(L"No job was left behind."));
    EXPECT_EQ(StopAgent(agent), 0u);
    EXPECT_EQ(LogEntries(), (std::vector<std::wstring>{L"Agent started.", L"No job was left behind.",
                                                       L"Waiting for events.", L"Suicide.", L"Agent exits."}));
}

TEST_F(AgentTest, SecondAgentEndsAtOnceWithoutBox) {
    tlvr::ProcessHandles& first = StartAgent(PrintEventName());
    ASSERT_TRUE(WaitForLogEntry(L"Waiting for events."));
    tlvr::ProcessHandles second = StartProcess(Quoted(BinPath(L"vpagent.exe")));
    EXPECT_EQ(WaitExit(second, 10000), 0u);
    EXPECT_FALSE(BoxOpen(L"TALVERIN agent"));
    // The second agent wrote its first line, then nothing: it never waited.
    EXPECT_EQ(CountEntries(L"Agent started."), 2u);
    EXPECT_EQ(CountEntries(L"Waiting for events."), 1u);
    // The first agent still serves the event.
    EXPECT_EQ(::WaitForSingleObject(first.process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(StopAgent(first), 0u);
}

// Events set together are taken in one look: the print event that finds no
// job is reported (once), the shared one that finds none is no failure.
TEST_F(AgentTest, PrintAndSharedEventsSetTogetherAreTakenInOneLook) {
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Message Mode", 1);
    Listener listener;
    tlvr::ProcessHandles& agent = StartAgent(PrintEventName());
    ASSERT_TRUE(WaitForLogEntry(L"Waiting for events."));
    ASSERT_TRUE(SetNamedEvent(PrintEventName()));
    ASSERT_TRUE(SetNamedEvent(kSharedEvent));
    ASSERT_TRUE(WaitForLogEntry(L"New print job received. Start processing thread."));
    ASSERT_TRUE(WaitForLogEntry(L"Shared print job received. Start processing thread."));
    ASSERT_TRUE(listener.WaitForRecords(1));
    ASSERT_TRUE(listener.Settle());
    EXPECT_EQ(listener.Records().size(), 1u);
    EXPECT_EQ(listener.Records()[0].wParam, 0xF005u);
    EXPECT_EQ(StopAgent(agent), 0u);
    EXPECT_EQ(LogEntries().back(), L"Agent exits.");
}

// Anyone may set a print event. A flood of sets is taken in a few looks,
// each resetting the event first; the reports of a job that is nowhere share
// one box, and the agent starts no thread for an event.
TEST_F(AgentTest, AFloodOfEventSetsCostsOneBoxAndNoThreads) {
    tlvr::ProcessHandles& agent = StartAgent(PrintEventName());
    ASSERT_TRUE(WaitForLogEntry(L"Waiting for events."));
    const long idle = IdleThreadCount(agent.processId);
    constexpr int kSets = 200;
    int mostBoxes = 0;
    long mostThreads = 0;
    const auto boxes = [] {
        int count = 0;
        HWND box = nullptr;
        while ((box = ::FindWindowExW(nullptr, box, L"#32770", L"TALVERIN agent")) != nullptr) ++count;
        return count;
    };
    for (int i = 0; i < kSets; ++i) {
        ASSERT_TRUE(SetNamedEvent(PrintEventName()));
        mostBoxes = std::max(mostBoxes, boxes());
        mostThreads = std::max(mostThreads, ThreadCount(agent.processId));
    }
    ASSERT_TRUE(WaitFor([] { return !EventSignalled(PrintEventName()); }, 10000));
    ASSERT_TRUE(WaitFor([&] { return boxes() >= 1; }, 10000));
    mostBoxes = std::max(mostBoxes, boxes());
    EXPECT_EQ(mostBoxes, 1) << "one report of the job that is nowhere is on the screen, the others are logged";
    // The report's own thread waits on its box; nothing else runs.
    EXPECT_LE(mostThreads, idle + 1);
    const size_t looks = CountEntries(L"New print job received. Start processing thread.");
    EXPECT_TRUE(WaitFor(
        [&] { return CountEntries(L"(Not shown: a report of the same kind is on the screen.)") + 1 == looks; }, 10000))
        << looks << " looks";
    BoxWatcher watcher(L"TALVERIN agent", 1, 10000);
    EXPECT_EQ(watcher.Finish().size(), 1u);
    EXPECT_EQ(StopAgent(agent), 0u);
}

TEST_F(AgentTest, WithTheLogOffNoFileAppears) {
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Log", 0);
    tlvr::ProcessHandles& agent = StartAgent(PrintEventName());
    const long idle = IdleThreadCount(agent.processId);
    ASSERT_TRUE(SetNamedEvent(kSharedEvent));
    // The agent logs the event before it resets it for the job's thread;
    // that thread logs until it ends.
    ASSERT_TRUE(WaitFor([] { return !EventSignalled(kSharedEvent); }, 10000));
    ASSERT_TRUE(WaitForThreads(agent.processId, idle));
    EXPECT_EQ(StopAgent(agent), 0u);
    EXPECT_FALSE(FileExists(LogPath()));
}

TEST_F(AgentTest, LegacyModeUsesUnprefixedNames) {
    SetString(HKEY_CURRENT_USER, kWineVersionKey, L"Version", L"nt40");
    tlvr::ProcessHandles& agent = StartAgent(L"TALVERIN_printevent");
    EXPECT_TRUE(EventExists(L"TALVERIN_shared_printing_event"));
    EXPECT_TRUE(EventExists(L"TALVERIN_killevent"));
    EXPECT_FALSE(EventExists(PrintEventName()));
    ASSERT_TRUE(SetNamedEvent(L"TALVERIN_printevent"));
    ASSERT_TRUE(WaitForLogEntry(L"New print job received. Start processing thread."));
    EXPECT_EQ(StopAgent(agent, L"TALVERIN_killevent"), 0u);
    EXPECT_EQ(LogEntries().back(), L"Agent exits.");
}

struct LogFailureCase {
    const wchar_t* language;  // nullptr: none set
    std::wstring expectedText;
};

// A log that another program holds, or that cannot be opened at all, is
// reported once; the agent then serves jobs without it.
TEST_F(AgentTest, UnopenableLogIsReportedInTheUsersLanguageAndTheAgentGoesOn) {
    const LogFailureCase cases[] = {
        {nullptr, L"Failed to open the log file:\nC:\\vp_log.txt"},
        // From the tlvr.lng installed beside the agent.
        {L"Deutsch",
         L"Die Protokolldatei konnte nicht ge\u00F6"
         L"ffnet werden."},
    };
    for (const LogFailureCase& c : cases) {
        DeleteTree(HKEY_CURRENT_USER, kKey);
        if (c.language) SetString(HKEY_CURRENT_USER, kKey, L"Language", c.language);
        ASSERT_TRUE(::CreateDirectoryW(LogPath().c_str(), nullptr));  // a directory cannot be opened as the log
        BoxWatcher watcher(L"TALVERIN agent", 1, 20000);
        tlvr::ProcessHandles& agent = StartAgent(PrintEventName());
        const std::vector<Box> boxes = watcher.Finish();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, c.expectedText);
        EXPECT_EQ(::WaitForSingleObject(agent.process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_EQ(StopAgent(agent), 0u);
        agent = {};
        DeleteLog();
    }
}

TEST_F(AgentTest, LogHeldByAnotherProgramIsRetriedThenTheAgentServesWithoutIt) {
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Message Mode", 1);
    Listener listener;
    {
        // Another program holds the log without sharing it, for a moment.
        tlvr::UniqueFile held(::CreateFileW(LogPath().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        ASSERT_TRUE(held);
        agents_.push_back(StartProcess(Quoted(BinPath(L"vpagent.exe"))));
        ASSERT_TRUE(agents_.back().process);
        // The agent tries the log before it makes its events: none yet.
        ::Sleep(1000);
        EXPECT_FALSE(EventExists(PrintEventName()));
    }
    // Let go within the retry: the agent opens it and nothing is reported.
    ASSERT_TRUE(WaitForLogEntry(L"Waiting for events."));
    EXPECT_EQ(StopAgent(agents_.back()), 0u);
    agents_.back() = {};
    EXPECT_TRUE(listener.Records().empty());

    // Held for good: reported once (error number 0 from the agent), and the
    // agent still takes its jobs.
    tlvr::UniqueFile held(::CreateFileW(LogPath().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(held);
    tlvr::ProcessHandles& agent = StartAgent(PrintEventName());
    ASSERT_TRUE(listener.WaitForRecords(1, 20000));
    EXPECT_EQ(listener.Records()[0].wParam, 0xF001u);
    EXPECT_EQ(listener.Records()[0].lParam, 0u);
    ASSERT_TRUE(SetNamedEvent(PrintEventName()));  // no job value: the pickup reports 0xF005
    ASSERT_TRUE(listener.WaitForRecords(2, 20000));
    EXPECT_EQ(listener.Records()[1].wParam, 0xF005u);
    EXPECT_EQ(StopAgent(agent), 0u);
    EXPECT_FALSE(BoxOpen(L"TALVERIN agent"));
}

// The value of the agent's handle whose object name ends with `nameEnd`, or 0.
ULONG_PTR FindAgentHandle(HANDLE agent, const std::wstring& nameEnd) {
    using QueryObject = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    const auto query = reinterpret_cast<QueryObject>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    if (!query) return 0;
    for (ULONG_PTR value = 4; value < 0x10000; value += 4) {
        HANDLE copy = nullptr;
        if (!::DuplicateHandle(agent, reinterpret_cast<HANDLE>(value), ::GetCurrentProcess(), &copy, 0, FALSE,
                               DUPLICATE_SAME_ACCESS))
            continue;
        tlvr::UniqueKernelHandle owner(copy);
        struct {
            USHORT length, maximumLength;
            const wchar_t* buffer;
            wchar_t space[512];
        } name{};
        ULONG size = 0;
        if (query(copy, 1 /* ObjectNameInformation */, &name, sizeof name, &size) != 0 || !name.buffer) continue;
        const std::wstring text(name.buffer, name.length / sizeof(wchar_t));
        if (text.size() >= nameEnd.size() && text.compare(text.size() - nameEnd.size(), nameEnd.size(), nameEnd) == 0)
            return value;
    }
    return 0;
}

// Reported with a code message mode broadcasts, and nothing holds the agent.
TEST_F(AgentTest, FailedWaitEndsTheAgentWithAReport) {
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Message Mode", 1);
    Listener listener;
    tlvr::ProcessHandles& agent = StartAgent(PrintEventName());
    ASSERT_TRUE(WaitForLogEntry(L"Waiting for events."));
    tlvr::UniqueKernelHandle control(::OpenProcess(PROCESS_DUP_HANDLE, FALSE, agent.processId));
    ASSERT_TRUE(control);
    const ULONG_PTR kill = FindAgentHandle(control.get(), L"TALVERIN_killevent");
    ASSERT_NE(kill, 0u);
    HANDLE moved = nullptr;
    ASSERT_TRUE(::DuplicateHandle(control.get(), reinterpret_cast<HANDLE>(kill), ::GetCurrentProcess(), &moved, 0,
                                  FALSE, DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS));
    tlvr::UniqueKernelHandle movedOwner(moved);
    // A handle that cannot be waited on takes the freed place, so that the
    // agent's next wait fails (a free place would soon hold a new thread's handle).
    tlvr::UniqueKey key;
    ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, key.put()), ERROR_SUCCESS);
    HANDLE planted = nullptr;
    ASSERT_TRUE(
        ::DuplicateHandle(::GetCurrentProcess(), key.get(), control.get(), &planted, 0, FALSE, DUPLICATE_SAME_ACCESS));
    if (reinterpret_cast<ULONG_PTR>(planted) != kill) GTEST_SKIP() << "the freed handle value was not reused";

    // Wakes the agent (unless a pass of its wait has already failed); the wait after it fails.
    (void)SetNamedEvent(PrintEventName());
    EXPECT_EQ(WaitExit(agent, 20000), 0u);
    ASSERT_TRUE(listener.WaitForRecords(1));
    const std::vector<Broadcast> records = listener.Records();
    EXPECT_NE(std::find_if(records.begin(), records.end(), [](const Broadcast& b) { return b.wParam == 0xF002u; }),
              records.end());
    EXPECT_EQ(CountEntries(L"Agent exits."), 1u);
    EXPECT_FALSE(BoxOpen(L"TALVERIN agent"));
}

}  // namespace
