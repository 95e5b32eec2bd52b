// The whole road of a job under Wine: vpsubmit -> vpagent -> helpers and
// tlvrdisp -> the sample client, in each transfer mode and failure outcome.
#include "delivery_fixture.h"
#include "job_stores.h"
#include "harness/events.h"
#include "harness/files.h"
#include "harness/log.h"
#include "harness/processes.h"
#include "harness/registry.h"
#include "harness/watchers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

using namespace harness;
using namespace delivery;

namespace {

// Sets a transfer mode outside 1 and 2 and checks that the job then reaches the client by command
// line. It also checks the converter's text file, the client window coming to the foreground, and
// the log of each pipeline step.
TEST_F(DeliveryTest, CommandLineModeStartsTheClientWithTheJob) {
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 3);  // any value but 1 and 2
    ::CopyFileW(BinPath(L"preprocess_test.exe").c_str(), BinPath(L"preprocess.exe").c_str(), FALSE);
    StartAgent();
    const std::wstring job = Submit();
    // Asserts rather than expects, because the next line indexes the first received job and would
    // be out of range if none arrived.
    ASSERT_TRUE(WaitReceived(1));
    const Received r = ReceivedJobs()[0];
    EXPECT_EQ(r.mode, "commandline");
    EXPECT_EQ(r.path, job);  // with its blanks, unquoted
    // In this mode the job file outlives delivery while the page file is gone; the failure cases
    // below expect other combinations.
    EXPECT_TRUE(FileExists(job));
    EXPECT_FALSE(FileExists(Page(job)));
    // The job file's TXT section must name the converter's text file in its File0 entry.
    EXPECT_EQ(Narrow(JobString(job, L"TXT", L"File0")), Narrow(Text(job)));
    const std::vector<BYTE> text = ReadFileBytes(Text(job));
    // The text is compared byte for byte, CRLF line ends included.
    EXPECT_EQ(std::string(text.begin(), text.end()), "Dear client,\r\nhere is your text.\r\n");
    ASSERT_TRUE(WaitFor(
        [] {
            HWND w = ::GetForegroundWindow();
            wchar_t name[64] = {};
            // GetClassNameW returns 0 on failure, so an unreadable class counts as not yet. A
            // class name longer than the 64-unit buffer is cut short and never matches.
            return w && ::GetClassNameW(w, name, 64) && kClientClass == name;
        },
        10000));
    // The test expects the system-wide foreground lock timeout to read 200000 ms once the client
    // is in front.
    DWORD timeout = 0;
    ::SystemParametersInfoW(SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &timeout, 0);
    EXPECT_EQ(timeout, 200000u);
    // Each pipeline step must be logged exactly once; the streamed line names the step that
    // failed.
    for (const wchar_t* line :
         {L"Preprocessing finished.", L"Progress indicator started.", L"Starting converter.", L"Converter finished.",
          L"Progress indicator process terminated.", L"Run client application."})
        EXPECT_EQ(CountEntries(line), 1u) << Narrow(line);
}

// For each Message ID the client must report the tag it received. The table expects 0xC000 and
// 0x7F unchanged and 0xFFFFFFFF as all 64 bits set.
TEST_F(DeliveryTest, CopyDataModeSendsTheTagUnchanged) {
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 1);
    StartAgent();
    struct Case {
        DWORD messageId;
        std::uint64_t tag;
    };
    const Case cases[] = {{0xC000, 0xC000}, {0xFFFFFFFF, 0xFFFFFFFFFFFFFFFFull}, {0x7F, 0x7F}};
    // The client's records pile up across the loop, so the wait is for the running total and the
    // newest record is taken from the back.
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
    // Passing the last found window back into FindWindowExW walks every top-level window of the
    // class, so the count covers all client instances.
    for (HWND w = nullptr; (w = ::FindWindowExW(nullptr, w, kClientClass.c_str(), nullptr)) != nullptr;) ++windows;
    EXPECT_EQ(windows, 1);
    // One send per case: three jobs, three WM_COPYDATA entries.
    EXPECT_EQ(CountEntries(L"Sending WM_COPYDATA."), 3u);
}

// Clipboard mode posts a number derived from the Message ID. In the table, 0x9000 and 0xBFFF pass
// through, while 0, 0xC000 and 0xFFFFFFFF are each replaced by 0x8000.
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

// One failure scenario: a name for the failure messages, a setup step, the expected wParam of the
// report broadcast, and which of job file, pages and text file must remain.
struct OutcomeCase {
    const char* name;
    // Runs after the loop has rewritten the baseline settings, so it changes only what its case
    // needs.
    std::function<void()> arrange;
    std::uint64_t code;  // the report broadcast
    bool jobFileLeft;
    bool pagesLeft;
    bool textLeft;  // the converter's text file (none before conversion)
};

TEST_F(DeliveryTest, FilesLeftAfterEachFailure) {
    // The converter keeps the pages here, so that only the agent's deletions show.
    SetDword(HKEY_LOCAL_MACHINE, kKey + L"\\Defaults", L"EMF: Enabled", 1);
    // A client path that cannot exist. Three cases use it, and the log check at the end counts
    // exactly those three start failures.
    const std::wstring missing = L"C:\\no\\such\\client.exe";
    // The leftovers differ by case. The mode 1 start failure keeps all three files, and both mode
    // 2 cases keep none.
    const OutcomeCase cases[] = {
        {"empty client", [] { SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application", L""); }, 112, false, true,
         false},
        {"mode 1 without class and title",
         [] {
             SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 1);
             // Clears the class the loop sets; the loop sets no title, so mode 1 has nothing to
             // search by.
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
    // One agent serves every case; only the registry changes between jobs.
    StartAgent();
    // Created before the first job so no report is missed. Its records accumulate, hence the
    // running count and the use of the last record.
    Listener listener;
    size_t seen = 0;
    for (const OutcomeCase& c : cases) {
        // Restores the same baseline before each case: command-line mode, the recording client,
        // its window class and a named clipboard format.
        SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 0);
        SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application",
                  Quoted(BinPath(L"tlvrclient.exe")) + L" --record " + Quoted(record_));
        SetString(HKEY_LOCAL_MACHINE, kKey, L"Target Window Class", kClientClass);
        SetString(HKEY_LOCAL_MACHINE, kKey, L"Clipboard Format", L"TALVERIN job");
        c.arrange();
        // A fresh folder and counter per case, so the existence checks below see only this case's
        // files.
        jobs_ = FreshJobDirectory(L"delivery jobs");
        jobs_submitted_ = 0;
        const std::wstring job = Submit();
        ASSERT_TRUE(listener.WaitForRecords(++seen, 40000)) << c.name;
        EXPECT_EQ(listener.Records().back().wParam, c.code) << c.name;
        ASSERT_TRUE(WaitForJobThreads()) << c.name;  // the thread's last deletions
        EXPECT_EQ(FileExists(job), c.jobFileLeft) << c.name;
        EXPECT_EQ(FileExists(Page(job)), c.pagesLeft) << c.name;
        EXPECT_EQ(FileExists(Text(job)), c.textLeft) << c.name;
        // Closes any client started by this case, so a later case cannot find a running window and
        // deliver to it.
        CloseClients();
    }
    // None of the six cases may deliver a job.
    EXPECT_TRUE(ReceivedJobs().empty());
    // Each failed start of the client (modes 1 and 2 and the command line) is
    // logged with the system's error number.
    size_t logged = 0;
    for (const std::wstring& entry : LogEntries())
        logged += entry.rfind(L"Cannot start " + missing, 0) == 0 && entry.find(L"\nError # ") != std::wstring::npos;
    EXPECT_EQ(logged, 3u);
}

// In mode 1 with a class the client never creates, the agent starts the client, searches for the
// window until its bound ends, then reports 0xF007 and keeps the job file.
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
    // The send is logged once even though no window was found.
    EXPECT_EQ(CountEntries(L"Sending WM_COPYDATA."), 1u);
}

TEST_F(DeliveryTest, CancelledJobIsLeftAlone) {
    ::CopyFileW(BinPath(L"preprocess_test.exe").c_str(), BinPath(L"preprocess.exe").c_str(), FALSE);
    StartAgent();
    const std::wstring dir = jobs_;
    // The producer's job file gets the test preprocessor's instruction before the agent sees it.
    const std::wstring job = Submit(L"--files-only");
    // Writes the instruction into the job file's Document section.
    WritePrivateProfileStringW(L"Document", L"TestAction", L"cancel", job.c_str());
    // Calling WritePrivateProfileStringW with all arguments null flushes the profile cache, so the
    // entry is on disk before the agent's helpers read the file.
    WritePrivateProfileStringW(nullptr, nullptr, nullptr, nullptr);
    // Hands the job over by storing its path under the user's job value and then setting the
    // user's print event.
    ASSERT_TRUE(StoreJob(UserJobKey(), job));
    ASSERT_TRUE(SetNamedEvent(UserPrintEventName()));
    ASSERT_TRUE(WaitForLine(L"Preprocessing finished."));
    // Waits for the job threads to finish, so the absence checks below mean "never happened"
    // rather than "not yet".
    ASSERT_TRUE(WaitForJobThreads());
    // A cancelled job stops after preprocessing: no progress indicator, no converter, no text
    // file, and job file and pages both kept.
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
    // Replacing an existing file lets a leftover aside copy from an earlier run not block the
    // move.
    ASSERT_TRUE(::MoveFileExW(converter.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING));
    StartAgent();
    Listener listener;
    const std::wstring job = Submit();
    // Kept in a variable rather than asserted, so the converter is always moved back before an
    // assertion can end the test.
    const bool reported = listener.WaitForRecords(1, 30000) && WaitForJobThreads();
    ::MoveFileExW(aside.c_str(), converter.c_str(), MOVEFILE_REPLACE_EXISTING);
    ASSERT_TRUE(reported);
    // The test expects the report code 0xF010 when the converter cannot start.
    EXPECT_EQ(listener.Records()[0].wParam, 0xF010u);
    // The report carries no error number; the log gets it.
    EXPECT_EQ(EntriesStartingWith(L"Cannot start tlvrdisp.exe.\nError # 2: "), 1u);
    // The job file is deleted while the pages stay. The progress indicator is still ended, and the
    // client is never run.
    EXPECT_FALSE(FileExists(job));
    EXPECT_TRUE(FileExists(Page(job)));
    EXPECT_EQ(CountEntries(L"Progress indicator process terminated."), 1u);
    EXPECT_EQ(CountEntries(L"Run client application."), 0u);
    EXPECT_TRUE(ReceivedJobs().empty());
}

// Runs the agent and its companion files from a folder whose path has blanks, then delivers two
// jobs submitted back to back.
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
    // Sorting removes the order in which the two jobs happened to arrive.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::wstring>{first, second}));
    EXPECT_TRUE(FileExists(Text(first)));
    EXPECT_TRUE(FileExists(Text(second)));
}

TEST_F(DeliveryTest, ClipboardModeLeavesTheUsersClipboardWhenNothingIsDelivered) {
    struct Case {
        const char* name;
        const wchar_t* value;
        const wchar_t* setting;
        std::uint64_t code;
    };
    // In each case `value` is the registry value's name and `setting` is the data written to it.
    const Case cases[] = {
        {"no target window", L"Client Application", L"C:\\no\\such\\client.exe", 0xF007},
        {"a format the clipboard refuses", L"Clipboard Format", L"", 0xF008},
    };
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 2);
    StartAgent();
    Listener listener;
    size_t seen = 0;
    for (const Case& c : cases) {
        // Both values are reset each round, so a case changes only its own value over the
        // baseline.
        SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application",
                  Quoted(BinPath(L"tlvrclient.exe")) + L" --record " + Quoted(record_));
        SetString(HKEY_LOCAL_MACHINE, kKey, L"Clipboard Format", L"TALVERIN job");
        SetString(HKEY_LOCAL_MACHINE, kKey, c.value, c.setting);
        // Puts known text on the clipboard before the job, so the check after the report shows the
        // user's content survived.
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
    // The client is started and its window awaited before the agent, so all eight jobs go to one
    // existing window.
    tlvr::ProcessHandles client = StartProcess(Quoted(BinPath(L"tlvrclient.exe")) + L" --record " + Quoted(record_));
    ASSERT_TRUE(WaitFor([] { return ::FindWindowW(kClientClass.c_str(), nullptr) != nullptr; }, 60000));
    StartAgent();
    constexpr int kJobs = 8;
    std::vector<tlvr::ProcessHandles> producers;
    // Eight producers run at once on the same input and folder, so the agent sees jobs arriving
    // together.
    for (int i = 0; i < kJobs; ++i)
        producers.push_back(
            StartProcess(Quoted(BinPath(L"vpsubmit.exe")) + L" --dir " + Quoted(jobs_) + L" " + Quoted(input_)));
    // Every producer must exit with code 0 within 120000 ms.
    for (tlvr::ProcessHandles& producer : producers) ASSERT_EQ(WaitExit(producer, 120000), 0u);
    // On failure, the streamed size shows how many jobs did arrive.
    ASSERT_TRUE(WaitReceived(kJobs, 60000)) << ReceivedJobs().size();
    // A job posted twice would be in the client's queue by then.
    ASSERT_TRUE(WaitForJobThreads());
    std::vector<std::wstring> paths, expected;
    for (const Received& r : ReceivedJobs()) paths.push_back(r.path);
    // The expected names job_1 to job_8 require that the concurrent producers each got a distinct
    // number in the shared folder.
    for (int id = 1; id <= kJobs; ++id) expected.push_back(jobs_ + L"\\job_" + std::to_wstring(id) + L".ini");
    std::sort(paths.begin(), paths.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(paths, expected);
}

// True when the thread's ANSI code page lacks the character.
bool OutsideTheCodePage(const wchar_t* text) {
    BOOL usedDefault = FALSE;
    char bytes[16];
    ::WideCharToMultiByte(CP_THREAD_ACP, WC_NO_BEST_FIT_CHARS, text, -1, bytes, sizeof bytes, nullptr, &usedDefault);
    return usedDefault != FALSE;
}

// A job folder with a character the ANSI code page lacks: the job file keeps
// every path, the converter finds the pages, and the modes that hand over an
// ANSI path hand over the short form of the same file.
TEST_F(DeliveryTest, PathsOutsideTheCodePageSurvive) {
    // Without such a character the short-form and copy paths are never exercised, so the test
    // skips.
    if (!OutsideTheCodePage(L"\u0141")) GTEST_SKIP() << "the ANSI code page holds U+0141";
    jobs_ = FreshJobDirectory(L"jobs \u0141");
    StartAgent();
    struct Case {
        DWORD mode;
        const char* received;
        bool shortForm;
    };
    // Command line hands over the full path. Modes 1 and 2 hand over the short form, checked below
    // by expanding it back with GetLongPathNameW.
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
        // The converter deleted the pages after reading them in every mode.
        EXPECT_FALSE(FileExists(Page(job))) << c.mode;
    }
    // Two short-form entries are expected, one each for modes 1 and 2.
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
    const std::wstring job = Submit(L"--files-only");
    // Tells the test preprocessor to delete the job file, so that no short form exists when the
    // path is handed over.
    WritePrivateProfileStringW(L"Document", L"TestAction", L"delete", job.c_str());
    WritePrivateProfileStringW(nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(StoreJob(UserJobKey(), job));
    ASSERT_TRUE(SetNamedEvent(UserPrintEventName()));
    ASSERT_TRUE(WaitForLine(L"Sending WM_COPYDATA."));
    // Polls for up to 10000 ms until a 0xF007 report arrives.
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const Broadcast& b : listener.Records())
                if (b.wParam == 0xF007) return true;
            return false;
        },
        10000));
    std::vector<Broadcast> reports;
    for (const Broadcast& b : listener.Records())
        if (b.wParam == 0xF007) reports.push_back(b);
    // Exactly one such report, and its lParam must carry ERROR_NO_UNICODE_TRANSLATION.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].lParam, static_cast<std::uint64_t>(ERROR_NO_UNICODE_TRANSLATION));
    // The logged reason ends with a newline followed by the job path; it is matched as a prefix of
    // the entry.
    const std::wstring reason =
        L"Target application is inaccessible: the job file's path cannot be handed over in the ANSI code page, and it "
        L"has no short form that could:\n" +
        job;
    const std::vector<std::wstring> entries = LogEntries();
    EXPECT_EQ(
        std::count_if(entries.begin(), entries.end(), [&](const std::wstring& e) { return e.rfind(reason, 0) == 0; }),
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
        // The client must receive a copy lying under a TALVERIN\Jobs folder, named starting with
        // "job ".
        EXPECT_NE(r.path.find(L"\\TALVERIN\\Jobs\\job "), std::wstring::npos) << Narrow(r.path);
        // The copy's File0 entry still names the original text file, and that text file remains.
        EXPECT_EQ(JobString(r.path, L"TXT", L"File0"), Text(job)) << c.mode;
        EXPECT_TRUE(FileExists(Text(job))) << c.mode;
        // The original job file is deleted once the client has the copy.
        EXPECT_TRUE(WaitFor([&] { return !FileExists(job); }, 10000)) << c.mode;
        ::DeleteFileW(r.path.c_str());
    }
    // The copy route sends no failure report.
    EXPECT_TRUE(listener.Records().empty());
    EXPECT_EQ(EntriesStartingWith(L"Job file handed over as a copy: "), 2u);
}

// The agent's discard of a job of thousands of pages deletes every page.
TEST_F(DeliveryTest, DiscardOfThousandsOfPagesLeavesNone) {
    // Text output is off and EMF output on, so the converter leaves the pages and only the agent's
    // discard removes them.
    SetDword(HKEY_LOCAL_MACHINE, kKey + L"\\Defaults", L"TXT: Enabled", 0);
    SetDword(HKEY_LOCAL_MACHINE, kKey + L"\\Defaults", L"EMF: Enabled", 1);  // only the agent deletes here
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 2);
    // Mode 2 with a client that cannot exist makes the job fail with 0xF007 and be discarded.
    SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application", L"C:\\no\\such\\client.exe");
    const std::wstring jobFile = jobs_ + L"\\many.ini";
    const std::vector<std::wstring> pages = WriteManyPageJob(jobFile, 4000);
    StartAgent();
    // Stored once the agent's start-up has looked for jobs left in the values.
    ASSERT_TRUE(WaitForLogEntry(L"No job was left behind."));
    // Stores the job path directly under the value named after the current user, then signals the
    // print event.
    SetString(HKEY_LOCAL_MACHINE, kKey, CurrentUserName(), jobFile);
    Listener listener;
    ASSERT_TRUE(SetNamedEvent(UserPrintEventName()));
    ASSERT_TRUE(listener.WaitForRecords(1, 40000));
    EXPECT_EQ(listener.Records()[0].wParam, 0xF007u);
    ASSERT_TRUE(WaitFor([&] { return !FileExists(jobFile); }, 20000));
    // Counts the pages still present among all 4000; none may remain.
    EXPECT_EQ(std::count_if(pages.begin(), pages.end(), FileExists), 0);
}

}  // namespace
