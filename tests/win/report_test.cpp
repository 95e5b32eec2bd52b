/*
 * Tests the reporting path, in which Notify and ReportError either broadcast a registered message
 * or show a message box captioned by program kind, depending on the registry's Message Mode.
 * Broadcasts carry the message code in wParam and the error number in lParam. The tests also check
 * that the log keeps the caller's own text. The fixture resets registry settings, the log and a
 * scratch language file around each test, and Start must run first in every test because it
 * enables logging, sets the mode and program identity, and opens the log. The last test checks how
 * the language section is chosen from registry keys and how the file's UTF-8 is decoded.
 */
#include "harness/files.h"
#include "harness/log.h"
#include "harness/processes.h"
#include "harness/registry.h"
#include "harness/watchers.h"
#include "log.h"
#include "messages.h"
#include "program.h"
#include "report.h"
#include "wide.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

using namespace harness;

namespace {

// Registry subkey used in both HKLM and HKCU; its Defaults subkey holds machine-wide fallbacks.
const std::wstring kKey = L"Software\\TALVERIN";
// Global because TestLookup is handed over as a plain function pointer and cannot capture state.
std::u16string g_languageFile;

// Gives nullopt when the file has no usable translation for the code, as the language cases below
// show.
std::optional<std::u16string> TestLookup(std::uint32_t code) { return tlvr::LookupMessageTextIn(g_languageFile, code); }

class ReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSettings();
        DeleteLog();
        // The file is deleted so each test starts without translations unless it writes one
        // itself.
        g_languageFile = tlvr::U16((ScratchDir() + L"test.lng").c_str());
        ::DeleteFileW(tlvr::W(g_languageFile));
    }
    void TearDown() override {
        // The lookup pointer is cleared so a later test does not inherit the agent's translation
        // hook.
        tlvr::SetMessageTextLookup(nullptr);
        // The log is closed before DeleteLog so the file is no longer held open by the code under
        // test.
        tlvr::CloseLog();
        DeleteLog();
        ResetSettings();
    }
    // Log on; message mode as given; the program's identity.
    static void Start(tlvr::ProgramKind kind, DWORD messageMode) {
        // These values must be written before ReadCommonSettings, which picks them up. Mode 1 goes
        // with a Listener for broadcasts, and mode 0 with a BoxWatcher for boxes.
        SetDword(HKEY_LOCAL_MACHINE, kKey, L"Log", 1);
        SetDword(HKEY_LOCAL_MACHINE, kKey, L"Message Mode", messageMode);
        tlvr::SetProgram(kind);
        tlvr::ReadCommonSettings();
        // An ASSERT inside a helper ends only Start, not the calling test.
        ASSERT_TRUE(tlvr::OpenLog());
        // Only the agent gets the translation hook; converter tests run without one.
        if (kind == tlvr::ProgramKind::Agent) tlvr::SetMessageTextLookup(&TestLookup);
    }
    // Bytes are written verbatim, so cases can supply raw and even invalid UTF-8.
    static void WriteLanguageFile(const std::string& utf8) { WriteFileBytes(tlvr::W(g_languageFile), utf8); }
};

TEST_F(ReportTest, MessageModeBroadcastsNumbersAndLogsTheTexts) {
    Start(tlvr::ProgramKind::Agent, 1);
    Listener listener;
    // Notify has no error number, so its broadcast carries lParam 0.
    EXPECT_EQ(tlvr::Notify(u"Target application is inaccessible.", 0xF007), 1);
    EXPECT_EQ(tlvr::ReportError(u"CreateThread() failed.", 0xF004, 8), 1);
    ASSERT_TRUE(listener.WaitForRecords(2));
    listener.Stop();
    const std::vector<Broadcast> records = listener.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].name, "TALVERIN_notify_message");
    EXPECT_EQ(records[0].wParam, 0xF007u);
    EXPECT_EQ(records[0].lParam, 0u);
    EXPECT_EQ(records[1].wParam, 0xF004u);
    EXPECT_EQ(records[1].lParam, 8u);

    const std::u16string systemText = tlvr::SystemErrorText(8);
    // A non-empty system text makes the comparison below check a real message.
    EXPECT_FALSE(systemText.empty());
    const std::vector<std::wstring> entries = LogEntries();
    // Three entries: the start line written on opening the log, then one per report.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1], L"Target application is inaccessible.");
    // The composed text spans lines: caller's text, LF, then the error line.
    EXPECT_EQ(entries[2], L"CreateThread() failed.\nError # 8: " + std::wstring(tlvr::W(systemText)));
}

// A failure that left no error number behind is reported all the same, with
// the caller's text alone.
TEST_F(ReportTest, ReportErrorWithoutAnyErrorStillReportsItsText) {
    Start(tlvr::ProgramKind::Agent, 1);
    Listener listener;
    ::SetLastError(0);
    EXPECT_EQ(tlvr::ReportError(u"CreateThread() failed.", 0xF004, 0), 1);
    ASSERT_TRUE(listener.WaitForRecords(1));
    EXPECT_EQ(listener.Records()[0].wParam, 0xF004u);
    EXPECT_EQ(listener.Records()[0].lParam, 0u);
    // With no error number at all, no "Error #" line is appended.
    EXPECT_EQ(LogEntries(), (std::vector<std::wstring>{L"Agent started.", L"CreateThread() failed."}));
}

TEST_F(ReportTest, ReportErrorTakesTheThreadsLastError) {
    Start(tlvr::ProgramKind::Converter, 1);
    Listener listener;
    ::SetLastError(ERROR_ACCESS_DENIED);
    // An error argument of 0 makes ReportError take GetLastError instead, so ERROR_ACCESS_DENIED
    // arrives as lParam 5.
    EXPECT_EQ(tlvr::ReportError(u"TXT: Failed to create destination file.", 0xF050, 0), 1);
    ASSERT_TRUE(listener.WaitForRecords(1));
    EXPECT_EQ(listener.Records()[0].wParam, 0xF050u);
    EXPECT_EQ(listener.Records()[0].lParam, 5u);
}

TEST_F(ReportTest, CodeZeroIsAlwaysABoxWithTheConvertersCaption) {
    Start(tlvr::ProgramKind::Converter, 1);
    BoxWatcher watcher(L"TALVERIN converter", 1, 20000);
    // Code 0 shows a box even in broadcast mode, and Notify returns the box's result.
    EXPECT_EQ(tlvr::Notify(u"Failed to EnumEnhMetaFile().", 0), IDOK);
    const std::vector<Box> boxes = watcher.Finish();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, L"TALVERIN converter");
    EXPECT_EQ(boxes[0].text, L"Failed to EnumEnhMetaFile().");
}

TEST_F(ReportTest, AgentBoxesAreTranslatedTheLogKeepsTheCallersText) {
    // The registry value is "Deutsch" but the file's section header is "[deutsch]", so section
    // names match regardless of case.
    Start(tlvr::ProgramKind::Agent, 0);
    SetString(HKEY_CURRENT_USER, kKey, L"Language", L"Deutsch");
    WriteLanguageFile(
        "[deutsch]\r\n61447=Die Zielanwendung f\xC3\xBCr %PRINTER_NAME% ist nicht erreichbar.\\nBitte pr\xC3\xBC"
        "fen.\r\n");
    const std::u16string text111 =
        u"The %PRINTER_NAME% printer has not been properly configured. Please re-install the %PRINTER_NAME% software.";
    BoxWatcher watcher(L"TALVERIN agent", 2, 20000);
    tlvr::Notify(u"Target application is inaccessible.", 0xF007);
    // Code 111 has no entry, so the caller's built-in text is shown with its placeholder filled
    // in.
    tlvr::Notify(text111, 111);  // no translation in the file: built-in text, filled in
    const std::vector<Box> boxes = watcher.Finish();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].caption, L"TALVERIN agent");
    EXPECT_EQ(boxes[0].text,
              L"Die Zielanwendung f\u00FCr TALVERIN ist nicht erreichbar.\nBitte pr\u00FC"
              L"fen.");
    EXPECT_EQ(boxes[1].text,
              L"The TALVERIN printer has not been properly configured. Please re-install the TALVERIN software.");
    const std::vector<std::wstring> entries = LogEntries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1], L"Target application is inaccessible.");
    // The log entry keeps the placeholder unfilled, exactly as the caller passed it.
    EXPECT_EQ(entries[2], tlvr::W(text111));
}

TEST_F(ReportTest, ConcurrentBoxesHoldNoLock) {
    Start(tlvr::ProgramKind::Agent, 0);
    std::thread first([] { tlvr::Notify(u"first", 0xF007); });
    std::thread second([] { tlvr::Notify(u"second", 0xF008); });
    // Both boxes are open at once: neither report waits for the other's box.
    auto openBoxes = [] {
        int count = 0;
        HWND box = nullptr;
        while ((box = ::FindWindowExW(nullptr, box, L"#32770", L"TALVERIN agent")) != nullptr) ++count;
        return count;
    };
    // The result is stored rather than asserted, so the threads are still joined after the watcher
    // closes the boxes. An early return would destroy joinable threads and terminate the process.
    const bool bothOpen = WaitFor([&] { return openBoxes() == 2; }, 20000);
    // The watcher is created only after both boxes have been seen open.
    BoxWatcher watcher(L"TALVERIN agent", 2, 20000);
    const std::vector<Box> boxes = watcher.Finish();
    first.join();
    second.join();
    EXPECT_TRUE(bothOpen);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_NE(boxes[0].text, boxes[1].text);
}

TEST_F(ReportTest, ConcurrentErrorReportsKeepTheirOwnTexts) {
    Start(tlvr::ProgramKind::Agent, 1);
    Listener listener;
    // Eight error numbers times 20 reports each gives the 160 broadcasts awaited below.
    const DWORD errors[] = {2, 3, 5, 8, 14, 32, 87, 112};
    std::vector<std::thread> threads;
    for (DWORD error : errors)
        threads.emplace_back([error] {
            for (int i = 0; i < 20; ++i) tlvr::ReportError(u"Failed to get print job info.", 0xF005, error);
        });
    for (std::thread& t : threads) t.join();
    ASSERT_TRUE(listener.WaitForRecords(160));
    listener.Stop();
    std::map<std::uint64_t, int> perError;
    // Tallying by lParam and by composed log text shows whether concurrent reports mixed one
    // thread's error into another's message.
    for (const Broadcast& b : listener.Records()) ++perError[b.lParam];
    for (DWORD error : errors) {
        EXPECT_EQ(perError[error], 20) << error;
        const std::wstring composed = L"Failed to get print job info.\nError # " + std::to_wstring(error) + L": " +
                                      tlvr::W(tlvr::SystemErrorText(error));
        EXPECT_EQ(CountEntries(composed), 20u) << error;
    }
}

// An empty file means no file is written; an expected value of nullopt means no translation.
struct LanguageCase {
    const char* name;
    std::function<void()> arrange;
    std::string file;
    std::optional<std::wstring> expected;
};

TEST_F(ReportTest, LanguageChoiceAndFileDecoding) {
    const std::string file =
        "[English]\r\n61447=english text\r\n"
        "[Deutsch]\r\n61447=deutscher Text\r\n"
        "[Broken]\r\n61447=a\x80z \xC3\r\n"
        "[Empty]\r\n61447=\r\n";
    // 64 characters is one over the limit, so English is used even though a section with that name
    // exists.
    const std::string longName(64, 'L');
    const LanguageCase cases[] = {
        {"no keys: English", [] {}, file, L"english text"},
        {"user key names Deutsch", [] { SetString(HKEY_CURRENT_USER, kKey, L"Language", L"Deutsch"); }, file,
         L"deutscher Text"},
        {"machine default only when the user key is missing",
         [] { SetString(HKEY_LOCAL_MACHINE, kKey + L"\\Defaults", L"Language", L"Deutsch"); }, file, L"deutscher Text"},
        {"user key without Language wins over the machine default",
         [] {
             // An HKCU key that exists but has no Language value still blocks the fallback to the
             // machine Defaults.
             SetDword(HKEY_CURRENT_USER, kKey, L"Other", 1);
             SetString(HKEY_LOCAL_MACHINE, kKey + L"\\Defaults", L"Language", L"Deutsch");
         },
         file, L"english text"},
        {"name longer than 63 characters: English",
         [&] { SetString(HKEY_CURRENT_USER, kKey, L"Language", Widen(longName)); },
         file + "[" + longName + "]\r\n61447=long\r\n", L"english text"},
        {"name of another type: English", [] { SetDword(HKEY_CURRENT_USER, kKey, L"Language", 7); }, file,
         L"english text"},
        {"broken UTF-8 becomes replacement characters",
         [] { SetString(HKEY_CURRENT_USER, kKey, L"Language", L"Broken"); }, file, L"a\uFFFDz \uFFFD"},
        {"empty value: no translation", [] { SetString(HKEY_CURRENT_USER, kKey, L"Language", L"Empty"); }, file,
         std::nullopt},
        {"unknown section: no translation", [] { SetString(HKEY_CURRENT_USER, kKey, L"Language", L"Klingon"); }, file,
         std::nullopt},
        {"no language file", [] {}, "", std::nullopt},
    };
    for (const LanguageCase& c : cases) {
        // Registry and file are reset per case so one case's arrangement cannot leak into the
        // next.
        ResetSettings();
        ::DeleteFileW(tlvr::W(g_languageFile));
        if (!c.file.empty()) WriteLanguageFile(c.file);
        c.arrange();
        // The lookup is called directly, so no Start or log is needed here.
        const std::optional<std::u16string> text = tlvr::LookupMessageTextIn(g_languageFile, 0xF007);
        // Presence is compared first so that dereferencing both optionals below is safe.
        ASSERT_EQ(text.has_value(), c.expected.has_value()) << c.name;
        if (text) {
            EXPECT_EQ(std::wstring(tlvr::W(*text)), *c.expected) << c.name;
        }
    }
}

}  // namespace
