// Copy-data and command-line hand-overs to clients that are busy, hung, late
// with their window, crash or go without a window.
#include "delivery_fixture.h"
#include "harness/files.h"
#include "harness/log.h"
#include "harness/processes.h"
#include "harness/registry.h"
#include "harness/watchers.h"

#include <gtest/gtest.h>

#include <string>

using namespace harness;
using namespace delivery;

namespace {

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
        EndPrograms({L"slowclient.exe"}, false);
    }
    std::wstring SlowClient(const std::wstring& options) const { return SlowClientLine(record_, options); }
    // A client already running when the job comes.
    tlvr::ProcessHandles RunningClient(const std::wstring& options) { return StartSlowClient(record_, options); }
};

TEST_F(SlowClientTest, ABusyClientGetsTheNextJobAndNoFalseReport) {
    const tlvr::ProcessHandles client = RunningClient(L"--busy 8000");
    StartAgent();
    Listener listener;
    const std::wstring first = Submit();
    ASSERT_TRUE(WaitReceived(1));
    // The client has handled the first job for more than 5 s without pumping
    // messages, and so looks hung, when the second one is sent.
    ASSERT_TRUE(WaitFor([] { return ::IsHungAppWindow(::FindWindowW(kSlowClass.c_str(), nullptr)) != FALSE; }, 60000));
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
        SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application",
                  SlowClient(L"--exit-on-job " + std::wstring(c.exitCode)));
        Listener listener;
        const std::wstring job = Submit();
        ASSERT_TRUE(WaitForLogEntry(L"Run client application.", ++jobs, 30000)) << Narrow(c.exitCode);
        ASSERT_TRUE(WaitForJobThreads());
        ASSERT_TRUE(listener.Settle());
        const size_t lines = CountEntries(L"Client application ended with exit code " + std::wstring(c.exitCode) +
                                          L" before it was ready.");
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
    // of 120 s that a search going on after the client's end would reach
    // (half of it: a busy machine takes seconds for the conversion alone).
    EXPECT_LT(waited, 60000u);
    EXPECT_TRUE(FileExists(job));
}

}  // namespace
