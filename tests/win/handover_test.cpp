// The hand-over of jobs between the producer and the agents: in the old place
// the producer waits for the previous job of the same value, agents of two
// users share a job announced to all without false reports, and a burst of
// producers loses nothing.
#include "harness/agent.h"
#include "harness/events.h"
#include "harness/files.h"
#include "harness/log.h"
#include "harness/processes.h"
#include "harness/registry.h"
#include "harness/watchers.h"
#include "job_stores.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace harness;

namespace {

const std::wstring kKey = L"Software\\TALVERIN";
const std::wstring kSharedEvent = L"Global\\TALVERIN_shared_printing_event";

std::wstring JobIdLine(int id) { return L"Print job info successfully retrieved. JobID=" + std::to_wstring(id); }

std::wstring Producer(const std::wstring& args) { return Quoted(BinPath(L"vpsubmit.exe")) + L" " + args; }

std::wstring JobValue(const std::wstring& name) {
    tlvr::UniqueKey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) return {};
    wchar_t buffer[261] = {};
    DWORD size = sizeof buffer - sizeof(wchar_t);
    if (::RegQueryValueExW(key.get(), name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) !=
        ERROR_SUCCESS)
        return {};
    return buffer;
}

class HandoverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every job ends at its preprocessor: these tests look at the hand-over alone.
        jobs_ = EndJobsAtPreprocessor(L"handover jobs");
        input_ = ScratchDir() + L"handover.txt";
        WriteFileBytes(input_, "x\n");
    }
    void TearDown() override {
        if (!agents_.empty()) harness::Run(Producer(L"--kill"));
        for (tlvr::ProcessHandles& agent : agents_) EXPECT_EQ(WaitExit(agent, 15000), 0u);
        EndJobsAtPreprocessorUndo();
    }
    void StartAgent(const std::wstring& user = L"") {
        agents_.push_back(StartAgentAs(user));
        ASSERT_TRUE(agents_.back().process);
        const std::wstring event = user.empty() ? UserPrintEventName() : PrintEventOf(user);
        ASSERT_TRUE(WaitFor([&] { return EventExists(event); }, 15000));
        idleThreads_.push_back(IdleThreadCount(agents_.back().processId));
    }
    // Every job thread of every agent has ended.
    bool WaitForJobThreads() const {
        for (size_t i = 0; i < agents_.size(); ++i)
            if (!WaitForThreads(agents_[i].processId, idleThreads_[i])) return false;
        return true;
    }
    std::wstring JobFile(int id) const { return jobs_ + L"\\job_" + std::to_wstring(id) + L".ini"; }
    std::wstring Args(const std::wstring& extra) const {
        return extra + L" --dir " + Quoted(jobs_) + L" " + Quoted(input_);
    }

    std::wstring jobs_, input_;
    std::vector<tlvr::ProcessHandles> agents_;
    std::vector<long> idleThreads_;
};

TEST_F(HandoverTest, InTheOldPlaceTheProducerWaitsForThePreviousJobOfItsValue) {
    const std::wstring user = CurrentUserName();
    ASSERT_EQ(harness::Run(Producer(Args(L"--old-place --no-signal"))), 0u);
    ASSERT_EQ(JobValue(user), JobFile(1));

    // Nobody takes the first job: the second is refused, says so and leaves nothing.
    std::string errors;
    EXPECT_EQ(RunCapturingErrors(Producer(Args(L"--old-place --no-signal --wait 1")), errors), 1u);
    EXPECT_NE(errors.find("the previous job in the value \"" + Narrow(user) + "\" was not taken within 1 s"),
              std::string::npos)
        << errors;
    EXPECT_EQ(JobValue(user), JobFile(1));
    EXPECT_FALSE(FileExists(JobFile(2)));

    // A job of another value is not held up.
    ASSERT_EQ(harness::Run(Producer(Args(L"--to system --no-signal --wait 1"))), 0u);
    EXPECT_EQ(JobValue(L"SYSTEM"), JobFile(2));

    // Taken while the next producer waits: the next job is stored then. A
    // starting agent takes up the jobs waiting in its values without an
    // event, and the next one as soon as it is stored.
    tlvr::ProcessHandles waiting = StartProcess(Producer(Args(L"--old-place --no-signal --wait 30")));
    // Its job file is written before it waits for the value; while it waits,
    // the value keeps the first job.
    ASSERT_TRUE(WaitFor([&] { return !JobString(JobFile(3), L"EMF", L"Count").empty(); }, 30000));
    EXPECT_FALSE(WaitFor([&] { return JobValue(user) != JobFile(1); }, 1000));
    StartAgent();
    EXPECT_EQ(WaitExit(waiting, 40000), 0u);
    for (int id = 1; id <= 3; ++id) EXPECT_TRUE(WaitForLogEntry(JobIdLine(id))) << id;
    ASSERT_TRUE(WaitForJobThreads());
    for (int id = 1; id <= 3; ++id) EXPECT_EQ(CountEntries(JobIdLine(id)), 1u) << id;
    EXPECT_FALSE(ValueExists(HKEY_LOCAL_MACHINE, kKey, user));
    EXPECT_FALSE(ValueExists(HKEY_LOCAL_MACHINE, kKey, L"SYSTEM"));
}

TEST_F(HandoverTest, BurstOfProducersLosesNoJob) {
    StartAgent();
    constexpr int kProducers = 12;
    std::vector<tlvr::ProcessHandles> producers;
    for (int i = 0; i < kProducers; ++i) producers.push_back(StartProcess(Producer(Args(L""))));
    for (tlvr::ProcessHandles& producer : producers) EXPECT_EQ(WaitExit(producer, 120000), 0u);
    for (int id = 1; id <= kProducers; ++id) {
        EXPECT_TRUE(WaitForLogEntry(JobIdLine(id), 1, 20000)) << id;
        EXPECT_EQ(CountEntries(JobIdLine(id)), 1u) << id;
    }
    EXPECT_TRUE(StoredJobs(UserJobKey()).empty());
}

TEST_F(HandoverTest, SharedJobsReachOneOfTwoUsersAgentsWithoutFalseReports) {
    StartAgent();
    StartAgent(L"tlvr_second_user");
    Listener listener;
    constexpr int kJobs = 6;
    for (int i = 0; i < kJobs; ++i) ASSERT_EQ(harness::Run(Producer(Args(L"--to shared"))), 0u);
    for (int id = 1; id <= kJobs; ++id) EXPECT_TRUE(WaitForLogEntry(JobIdLine(id), 1, 20000)) << id;
    // Both agents woke for every job; the one that came second has nothing to say.
    ASSERT_TRUE(WaitForJobThreads());
    ASSERT_TRUE(listener.Settle());
    for (int id = 1; id <= kJobs; ++id) EXPECT_EQ(CountEntries(JobIdLine(id)), 1u) << id;
    EXPECT_TRUE(listener.Records().empty());
    EXPECT_TRUE(StoredJobs(SharedJobKey()).empty());

    // The user's own print event without a job is still a failure.
    ASSERT_TRUE(SetNamedEvent(PrintEventOf(L"tlvr_second_user")));
    ASSERT_TRUE(listener.WaitForRecords(1));
    EXPECT_EQ(listener.Records()[0].wParam, 0xF005u);
}

}  // namespace
