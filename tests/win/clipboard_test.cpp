// Clipboard hand-overs against slowclient.exe and other programs at the
// clipboard: the user's clipboard comes back, only the client's read counts,
// and jobs wait their turn.
#include "delivery_fixture.h"
#include "harness/files.h"
#include "harness/log.h"
#include "harness/processes.h"
#include "harness/registry.h"
#include "harness/watchers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using namespace harness;
using namespace delivery;

namespace {

const std::wstring kJobFormat = L"TALVERIN job";

// Clipboard mode against slowclient.exe and other programs at the clipboard.
class ClipboardTest : public DeliveryTest {
protected:
    void SetUp() override {
        DeliveryTest::SetUp();
        SetString(HKEY_LOCAL_MACHINE, kKey, L"Target Window Class", kSlowClass);
        SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 2);
        SetDword(HKEY_LOCAL_MACHINE, kKey, L"Message ID", 0x8123);
        SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application", ClipboardClient(L""));
        watchRecord_ = ScratchDir() + L"clipwatch.txt";
        ::DeleteFileW(watchRecord_.c_str());
    }
    void TearDown() override {
        for (const wchar_t* bound :
             {L"TALVERIN_TEST_READ_LIMIT", L"TALVERIN_TEST_QUEUE_LIMIT", L"TALVERIN_TEST_WITHDRAW_PAUSE"})
            ::SetEnvironmentVariableW(bound, nullptr);
        DeliveryTest::TearDown();
        EndPrograms({L"slowclient.exe"}, false);
        EndPrograms({L"clipwatch.exe"}, false);
    }
    std::wstring ClipboardClient(const std::wstring& options) const {
        return SlowClientLine(record_, L"--clipboard " + Quoted(kJobFormat) + L" " + options);
    }
    tlvr::ProcessHandles RunningClipboardClient(const std::wstring& options) {
        return StartSlowClient(record_, L"--clipboard " + Quoted(kJobFormat) + L" " + options);
    }
    // clipwatch.exe with its options; waits until its window shows that it
    // is at work (for --hold: that it has the clipboard).
    tlvr::ProcessHandles Clipwatch(const std::wstring& options, const wchar_t* windowClass) {
        tlvr::ProcessHandles watcher =
            StartProcess(Quoted(BinPath(L"clipwatch.exe")) + L" --format " + Quoted(kJobFormat) + L" --record " +
                         Quoted(watchRecord_) + L" " + options);
        EXPECT_TRUE(WaitFor(
            [&] {
                HWND w = ::FindWindowW(windowClass, nullptr);
                return w && ::IsWindowVisible(w);
            },
            10000));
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

// A clipboard-history-like reader asks for every job as it comes: it gets
// nothing, and each job still reaches the client once. The user's own text
// is on the clipboard again afterwards.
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
    EXPECT_TRUE(WaitFor(
        [&] {
            const std::vector<BYTE> back = ClipboardBytes(CF_DIB);
            return back.size() >= dib.size() && std::equal(dib.begin(), dib.end(), back.begin());
        },
        10000));
    EXPECT_TRUE(::IsClipboardFormatAvailable(CF_ENHMETAFILE));
    std::printf(
        "[ figure ] 3 clipboard jobs with a clipboard-history-like reader: all read by the client %llu ms "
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
    EXPECT_GE(
        CountEntries(L"Another program asked for the job on the clipboard and got nothing: it is for the client."), 1u);
}

// A client that ends, or loses its window, before it reads: reported at
// once (not after the read bound), the job discarded with its text, the
// user's clipboard back, and the next job gets through.
TEST_F(ClipboardTest, AClientThatGoesBeforeReadingIsReported) {
    // Far beyond what a job takes on a loaded machine, so that a report
    // within half of it cannot be the read bound running out.
    ::SetEnvironmentVariableW(L"TALVERIN_TEST_READ_LIMIT", L"300000");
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
        ASSERT_TRUE(listener.WaitForRecords(++seen, 150000)) << Narrow(gone);
        EXPECT_LT(::GetTickCount64() - submitted, 150000u) << Narrow(gone);
        EXPECT_EQ(listener.Records().back().wParam, 0xF007u) << Narrow(gone);
        EXPECT_TRUE(WaitFor([&] { return !FileExists(job); }, 10000)) << Narrow(gone);
        EXPECT_FALSE(FileExists(Text(job))) << Narrow(gone);
        EXPECT_TRUE(UsersTextBack()) << Narrow(gone);
        EndPrograms({L"slowclient.exe"}, false);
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
            std::printf(
                "[ figure ] clipboard held %lu ms by another program: job delivered %llu ms after the producer "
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

// Readers of the clipboard of both kinds at once, a history with a window and
// one without (it opens the clipboard with no window at every change, so
// nothing tells who it is): neither gets a job, and the client reads each.
TEST_F(ClipboardTest, ReadersWithAndWithoutAWindowGetNothingAndTheClientEveryJob) {
    SetClipboardText(L"the user's own text");
    const tlvr::ProcessHandles windowed = Clipwatch(L"", L"TALVERIN clipboard watcher");
    const tlvr::ProcessHandles windowless = Clipwatch(L"--windowless", L"TALVERIN clipboard watcher");
    const tlvr::ProcessHandles client = RunningClipboardClient(L"");
    StartAgent();
    Listener listener;
    constexpr int kJobs = 8;
    std::vector<std::wstring> jobs;
    for (int i = 0; i < kJobs; ++i) jobs.push_back(Submit());
    ASSERT_TRUE(WaitReceived(kJobs, 120000));
    ASSERT_TRUE(listener.Settle());
    std::vector<std::wstring> paths;
    for (const Received& r : ReceivedJobs()) paths.push_back(r.path);
    std::sort(paths.begin(), paths.end());
    std::sort(jobs.begin(), jobs.end());
    EXPECT_EQ(paths, jobs) << "each job read once by the client";
    EXPECT_EQ(WatcherLines("got"), 0u) << "no reader got a job";
    EXPECT_GE(WatcherLines("none"), 1u) << "the readers did ask";
    EXPECT_TRUE(listener.Records().empty());
    EXPECT_TRUE(UsersTextBack());
}

// The agent's end comes while a job thread has just put the user's content
// back and has not yet let go of its offer: the end takes no offer off the
// clipboard a second time, which would empty it again.
TEST_F(ClipboardTest, AnAgentEndingAsAHandOverEndsLeavesTheUsersContent) {
    ::SetEnvironmentVariableW(L"TALVERIN_TEST_WITHDRAW_PAUSE", L"5000");
    SetClipboardText(L"the user's own text");
    const tlvr::ProcessHandles client = RunningClipboardClient(L"");
    StartAgent();
    Submit();
    ASSERT_TRUE(WaitReceived(1, 60000));
    ASSERT_TRUE(UsersTextBack());
    StopAgent();  // within the thread's pause
    EXPECT_EQ(Narrow(ClipboardText()), "the user's own text");
}

// With a client that never reads, each hand-over holds the queue up to the
// read bound (long enough here for the second job to reach its turn while
// the first holds the queue, however loaded the machine); a job that cannot
// get its turn within the queue bound is reported and kept, never handed
// over out of turn.
TEST_F(ClipboardTest, AJobWaitsItsTurnOrIsReported) {
    ::SetEnvironmentVariableW(L"TALVERIN_TEST_READ_LIMIT", L"30000");
    ::SetEnvironmentVariableW(L"TALVERIN_TEST_QUEUE_LIMIT", L"3000");
    const tlvr::ProcessHandles client = RunningClipboardClient(L"--hang");
    StartAgent();
    Listener listener;
    const std::wstring first = Submit();
    const std::wstring second = Submit();
    ASSERT_TRUE(listener.WaitForRecords(2, 120000));
    EXPECT_EQ(listener.Records()[0].wParam, 0xF009u);  // the job that waited
    EXPECT_EQ(listener.Records()[1].wParam, 0xF007u);  // the one the client never read
    EXPECT_TRUE(WaitFor([&] { return FileExists(first) + FileExists(second) == 1; }, 10000));
    EXPECT_EQ(
        CountEntries(L"Earlier clipboard hand-overs did not end in time (error 258); this job is not handed over."),
        1u);
    EXPECT_EQ(CountEntries(L"The client did not read the job from the clipboard in time."), 1u);
    EXPECT_TRUE(ReceivedJobs().empty());
}

}  // namespace
