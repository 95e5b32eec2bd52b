// Locks that other users can take cost a user's jobs at most a small bound.
// Under Wine every process runs with the same token, so "another user" is
// another process that takes the locks every user may take (the old
// hand-over lock, the store lock of the shared values, the log lock) and
// keeps them; the lock of a user's own value is shown to be an object of its
// own that only that user and the printer side's accounts may open.
#include "harness/agent.h"
#include "harness/events.h"
#include "harness/files.h"
#include "harness/log.h"
#include "harness/processes.h"
#include "harness/registry.h"
#include "handover.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

using namespace harness;

namespace {

const std::wstring kKey = L"Software\\TALVERIN";
const std::wstring kClientClass = L"TALVERIN sample client";
const std::wstring kReady = L"Global\\tlvr_test_locks_held";

std::wstring UserLockName() { return L"Global\\TALVERIN_job_handover_" + CurrentUserName(); }

std::wstring SidText(PSID sid) {
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return {};
    std::wstring result(text);
    ::LocalFree(text);
    return result;
}

// The SIDs (as text) the lock's DACL lets in, with their rights.
std::vector<std::pair<std::wstring, ACCESS_MASK>> Allowed(HANDLE lock) {
    std::vector<std::pair<std::wstring, ACCESS_MASK>> allowed;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(lock, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                          &descriptor) != ERROR_SUCCESS)
        return allowed;
    tlvr::UniqueLocal owner(descriptor);
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) continue;
        auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (entry->Header.AceType == ACCESS_ALLOWED_ACE_TYPE)
            allowed.emplace_back(SidText(&entry->SidStart), entry->Mask);
    }
    std::sort(allowed.begin(), allowed.end());
    return allowed;
}

std::wstring UserSid() {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    wchar_t domain[256];
    DWORD domainSize = 256;
    SID_NAME_USE use;
    if (!::LookupAccountNameW(nullptr, CurrentUserName().c_str(), sid, &sidSize, domain, &domainSize, &use)) return {};
    return SidText(sid);
}

class LockTest : public ::testing::Test {
protected:
    void SetUp() override {
        record_ = ScratchDir() + L"locks_received.txt";
        DeliverToRecordingClient(record_);
        jobs_ = FreshJobDirectory(L"lock jobs");
        input_ = ScratchDir() + L"locks.txt";
        WriteFileBytes(input_, "Held locks.\n");
    }
    void TearDown() override {
        if (holder_.process) ::TerminateProcess(holder_.process.get(), 0);
        StopAgentProcess(agent_);
        EndWindowsOfClass(kClientClass);
        DeleteLog();
        ResetSettings();
    }
    void StartAgent() {
        agent_ = StartAgentProcess();
        ASSERT_TRUE(agent_.process);
        ASSERT_TRUE(WaitForLogEntry(L"Waiting for events."));
    }
    // Another user's program takes the locks and keeps them.
    void HoldLocks(const std::vector<std::wstring>& names) {
        std::wstring line = Quoted(BinPath(L"lockholder.exe")) + L" " + Quoted(kReady);
        for (const std::wstring& name : names) line += L" " + Quoted(name);
        holder_ = StartProcess(line);
        ASSERT_TRUE(holder_.process);
        ASSERT_TRUE(WaitFor([&] { return EventSignalled(kReady); }, 20000));
    }
    size_t ReceivedCount() const {
        const std::vector<BYTE> bytes = ReadFileBytes(record_);
        return static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    }
    std::wstring Producer(const std::wstring& extra) const {
        return Quoted(BinPath(L"vpsubmit.exe")) + L" " + extra + L" --dir " + Quoted(jobs_) + L" " + Quoted(input_);
    }

    std::wstring record_, jobs_, input_;
    tlvr::ProcessHandles agent_, holder_;
};

TEST_F(LockTest, LockOfAUsersValueIsItsOwnAndOnlyTheUserAndThePrinterSideMayOpenIt) {
    StartAgent();
    tlvr::UniqueKernelHandle own(::OpenMutexW(READ_CONTROL | SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, UserLockName().c_str()));
    ASSERT_TRUE(own) << ::GetLastError();
    const std::wstring user = UserSid();
    ASSERT_FALSE(user.empty());
    std::vector<std::pair<std::wstring, ACCESS_MASK>> expected = {
        {user, 0x001F0001}, {L"S-1-5-18", 0x001F0001}, {L"S-1-5-32-544", 0x001F0001},
        {L"S-1-5-19", SYNCHRONIZE | MUTEX_MODIFY_STATE}, {L"S-1-5-20", SYNCHRONIZE | MUTEX_MODIFY_STATE}};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Allowed(own.get()), expected);  // no entry for everyone (S-1-1-0)

    // Not the shared lock: held by another program, it leaves this one free.
    HoldLocks({L"Global\\TALVERIN_job_handover", L"Global\\TALVERIN_job_store", L"Global\\TALVERIN_log_mutex"});
    EXPECT_EQ(::WaitForSingleObject(own.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
    ::ReleaseMutex(own.get());
    ::TerminateProcess(holder_.process.get(), 0);
    WaitExit(holder_, 10000);

    // A producer never stores without the value's lock: held past its bound,
    // the job is refused and nothing of it stays.
    HoldLocks({UserLockName()});
    std::string errors;
    EXPECT_EQ(RunCapturingErrors(Producer(L"--no-signal --wait 1"), errors), 1u);
    EXPECT_NE(errors.find("the lock of the value \"" + Narrow(CurrentUserName()) + "\" could not be obtained within 1 s"),
              std::string::npos)
        << errors;
    EXPECT_FALSE(ValueExists(HKEY_LOCAL_MACHINE, kKey, CurrentUserName()));
    EXPECT_FALSE(FileExists(jobs_ + L"\\job_1.ini"));
}

// A job is delivered within the bound, and a burst of 5 loses and refuses
// none, while another program keeps each lock every user may take. Prints the
// times measured.
TEST_F(LockTest, LocksHeldByAnotherUserCostAJobAtMostTheBound) {
    StartAgent();
    struct Case {
        const char* name;
        std::vector<std::wstring> locks;
        const wchar_t* target;
    };
    const Case cases[] = {
        {"no lock held", {}, L""},
        {"hand-over lock held", {L"Global\\TALVERIN_job_handover"}, L""},
        {"hand-over lock held, shared job", {L"Global\\TALVERIN_job_handover"}, L"--to shared"},
        {"log lock held", {L"Global\\TALVERIN_log_mutex"}, L""},
        {"every lock held", {L"Global\\TALVERIN_job_handover", L"Global\\TALVERIN_log_mutex"}, L""},
    };
    size_t delivered = 0;
    for (const Case& c : cases) {
        if (!c.locks.empty()) HoldLocks(c.locks);
        const ULONGLONG start = ::GetTickCount64();
        ASSERT_EQ(harness::Run(Producer(c.target)), 0u) << c.name;
        ASSERT_TRUE(WaitFor([&] { return ReceivedCount() > delivered; }, 60000)) << c.name;
        const ULONGLONG one = ::GetTickCount64() - start;
        ++delivered;

        std::vector<tlvr::ProcessHandles> burst;
        const ULONGLONG burstStart = ::GetTickCount64();
        for (int i = 0; i < 5; ++i) burst.push_back(StartProcess(Producer(c.target)));
        int refused = 0;
        for (tlvr::ProcessHandles& p : burst) refused += WaitExit(p, 120000) != 0;
        EXPECT_EQ(refused, 0) << c.name;
        const bool all = WaitFor([&] { return ReceivedCount() >= delivered + 5; }, 120000);
        const ULONGLONG burstTime = ::GetTickCount64() - burstStart;
        EXPECT_TRUE(all) << c.name;
        delivered = ReceivedCount();
        std::printf("%-34s one job delivered %5llu ms after the producer's start; burst of 5: %zu delivered, %d refused, "
                    "%llu ms\n",
                    c.name, one, all ? size_t{5} : size_t{0}, refused, burstTime);
        // A user holding a lock used to cost a job 25 to 70 s; the bound is
        // 200 ms of waiting, so anything near the old figures is a failure.
        EXPECT_LT(one, 10000u) << c.name;
        if (holder_.process) {
            ::TerminateProcess(holder_.process.get(), 0);
            WaitExit(holder_, 10000);
            holder_ = {};
            ::ResetEvent(tlvr::UniqueKernelHandle(::OpenEventW(EVENT_MODIFY_STATE, FALSE, kReady.c_str())).get());
        }
    }
    EXPECT_EQ(ReceivedCount(), delivered);
    // The claims of jobs taken without the lock went with their handles.
    WIN32_FIND_DATAW found;
    HANDLE claim = ::FindFirstFileW((jobs_ + L"\\*.~claim").c_str(), &found);
    EXPECT_EQ(claim, INVALID_HANDLE_VALUE);
    if (claim != INVALID_HANDLE_VALUE) ::FindClose(claim);
    EXPECT_GE(CountEntries(L"Job hand-over lock of the value \"Shared\" not obtained (error 258); the job is taken "
                           L"without it."),
              6u);
}

// Shared jobs that two users' agents take without the hand-over lock (another
// user keeps it): each job reaches the client once.
TEST_F(LockTest, SharedJobsTakenWithoutTheLockByTwoAgentsAreDeliveredOnce) {
    StartAgent();
    tlvr::ProcessHandles second = StartAgentAs(L"tlvr_second_user");
    ASSERT_TRUE(second.process);
    ASSERT_TRUE(WaitFor([] { return EventExists(PrintEventOf(L"tlvr_second_user")); }, 15000));
    HoldLocks({L"Global\\TALVERIN_job_handover"});
    constexpr int kJobs = 8;
    std::vector<tlvr::ProcessHandles> burst;
    for (int i = 0; i < kJobs; ++i) burst.push_back(StartProcess(Producer(L"--to shared")));
    for (tlvr::ProcessHandles& p : burst) EXPECT_EQ(WaitExit(p, 120000), 0u);
    EXPECT_TRUE(WaitFor([&] { return ReceivedCount() >= kJobs; }, 120000));
    // Both agents woke for every job; no job was carried by both.
    ASSERT_TRUE(WaitForLogEntry(L"Shared print job was taken by another agent.", 1, 20000));
    const std::vector<BYTE> bytes = ReadFileBytes(record_);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::vector<std::string> jobs;
    for (std::string line; std::getline(in, line);) jobs.push_back(line.substr(line.find(' ', line.find(' ') + 1)));
    std::sort(jobs.begin(), jobs.end());
    EXPECT_EQ(std::adjacent_find(jobs.begin(), jobs.end()), jobs.end());
    EXPECT_EQ(jobs.size(), static_cast<size_t>(kJobs));
    EXPECT_FALSE(ValueExists(HKEY_LOCAL_MACHINE, kKey, L"Shared"));
    StopAgentProcess(second);
}

}  // namespace
