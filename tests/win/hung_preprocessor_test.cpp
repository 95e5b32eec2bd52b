// A preprocessor that never ends on a job's road: the agent ends it, and
// what it started, after its bound or with its own end.
#include "delivery_fixture.h"
#include "job_stores.h"
#include "harness/events.h"
#include "harness/files.h"
#include "harness/log.h"
#include "harness/processes.h"
#include "harness/watchers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace harness;
using namespace delivery;

namespace {

// A preprocessor that hangs (and has started a program that hangs too).
class HungPreprocessorTest : public DeliveryTest {
protected:
    // Overwrites preprocess.exe with the test preprocessor before any agent starts (FALSE lets the
    // copy replace an existing file). It also deletes the child record so Child() cannot read a
    // process id left by an earlier test.
    void SetUp() override {
        DeliveryTest::SetUp();
        ::CopyFileW(BinPath(L"preprocess_test.exe").c_str(), BinPath(L"preprocess.exe").c_str(), FALSE);
        childRecord_ = ScratchDir() + L"preprocess child.txt";
        ::DeleteFileW(childRecord_.c_str());
    }
    // Clears the bound so agents of later tests do not inherit it, then ends any preprocess.exe
    // still running once the fixture's own teardown is done.
    void TearDown() override {
        ::SetEnvironmentVariableW(L"TALVERIN_TEST_PREPROCESS_LIMIT", nullptr);
        DeliveryTest::TearDown();
        EndPrograms({L"preprocess.exe"}, false);
    }
    // The test preprocessor's instructions go into the job file's Document section. The call with
    // every argument null flushes the profile cache so they are on disk before the job is stored
    // and the event set.
    std::wstring SubmitHanging() {
        const std::wstring job = Submit(L"--files-only");
        WritePrivateProfileStringW(L"Document", L"TestAction", L"hang", job.c_str());
        WritePrivateProfileStringW(L"Document", L"TestChildRecord", childRecord_.c_str(), job.c_str());
        WritePrivateProfileStringW(nullptr, nullptr, nullptr, nullptr);
        EXPECT_TRUE(StoreJob(UserJobKey(), job));
        EXPECT_TRUE(SetNamedEvent(UserPrintEventName()));
        return job;
    }
    // The preprocessor's own child, once it has started it.
    tlvr::UniqueKernelHandle Child() const {
        std::vector<BYTE> pid;
        // Polls until the child record holds the process id as decimal text and gives an empty
        // handle if it never does; SYNCHRONIZE is the only right that waiting on it needs.
        if (!WaitFor([&] { return !(pid = ReadFileBytes(childRecord_)).empty(); }, 20000)) return {};
        return tlvr::UniqueKernelHandle(
            ::OpenProcess(SYNCHRONIZE, FALSE, std::stoul(std::string(pid.begin(), pid.end()))));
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
    // The child has ended too and no preprocess.exe is left; nothing logged that preprocessing
    // finished, since it was ended.
    EXPECT_EQ(::WaitForSingleObject(child.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(RunningPrograms(L"preprocess.exe"), 0);
    EXPECT_EQ(CountEntries(L"Preprocessing finished."), 0u);
}

TEST_F(HungPreprocessorTest, ItEndsWhenTheAgentIsEnded) {
    StartAgent();
    SubmitHanging();
    const tlvr::UniqueKernelHandle child = Child();
    ASSERT_TRUE(child);
    // Two processes named preprocess.exe: the hung preprocessor and the program it started.
    ASSERT_EQ(RunningPrograms(L"preprocess.exe"), 2);
    ::TerminateProcess(agent_.process.get(), 9);
    WaitExit(agent_, 10000);
    agent_ = {};
    EXPECT_EQ(::WaitForSingleObject(child.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(WaitFor([] { return RunningPrograms(L"preprocess.exe") == 0; }, 10000));
}

}  // namespace
