// The progress indicator of a job: closed, or ended, whatever it does, and
// only the job's own.
#include "delivery_fixture.h"
#include "job_stores.h"
#include "harness/events.h"
#include "harness/files.h"
#include "harness/log.h"
#include "harness/processes.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace harness;
using namespace delivery;

namespace {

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
        EndPrograms({L"progress.exe"}, false);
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
    ASSERT_TRUE(WaitFor(
        [&] { return (otherWindow = ::FindWindowW(L"TALVERIN progress indicator", nullptr)) != nullptr; }, 60000));
    StartAgent(kAgentDir + L"vpagent.exe");
    struct Case {
        const wchar_t* delay;  // until the stand-in shows its window
        bool askedToClose;     // it gets WM_CLOSE (else it is terminated)
    };
    const Case cases[] = {{L"3000", true}, {L"never", false}};
    size_t n = 0;
    for (const Case& c : cases) {
        ::DeleteFileW(progressRecord_.c_str());
        const std::wstring job = Submit(L"--files-only");
        WritePrivateProfileStringW(L"Document", L"TestProgressDelay", c.delay, job.c_str());
        WritePrivateProfileStringW(L"Document", L"TestProgressRecord", progressRecord_.c_str(), job.c_str());
        WritePrivateProfileStringW(nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(StoreJob(UserJobKey(), job));
        ASSERT_TRUE(SetNamedEvent(UserPrintEventName()));
        // The indicator that never shows its window costs its 20 s of waiting first.
        ASSERT_TRUE(WaitReceived(++n, 120000)) << Narrow(c.delay);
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

}  // namespace
