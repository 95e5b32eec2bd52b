// Page extraction against the printer TALVERIN under Wine.
#include "extract_fixture.h"
#include "harness/emf.h"
#include "harness/files.h"
#include "harness/printer.h"
#include "harness/processes.h"
#include "harness/registry.h"
#include "harness/watchers.h"
#include "converter_run.h"
#include "hostile_pages.h"
#include "page_extract.h"
#include "program.h"
#include "wide.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace harness;

namespace {

class ExtractTest : public ExtractFixture {
protected:
    ExtractTest() : ExtractFixture(L"pages") {}
};

// The expected string encodes what each record kind yields: the two small records at y 300 share
// one line joined by a space, the poly record's text never appears, the embedded NUL cuts "ab\0cd"
// to "ab", and a count of 5000 on a record holding three characters still gives just "cut".
TEST_F(ExtractTest, HandMadeRecordsOfEveryKind) {
    const std::wstring page = Page(L"raw.emf");
    RawEmf emf;
    emf.Add(ExtTextOutRecord(false, 100, 100, 9, 9, 0, u"Ansi text"))
        .Add(SmallTextOutRecord(100, 300, true, u"small8"))
        .Add(SmallTextOutRecord(400, 300, false, u"small\u00E916"))
        .Add(ExtTextOutRecord(true, 9, 9, 100, 500, 0, u"wide at bounds"))
        .Add(PolyTextOutRecord(100, 700, u"poly text is not captured"))
        .Add(ExtTextOutRecord(true, 9, 9, 100, 900, 0, u"", 0))
        .Add(ExtTextOutRecord(true, 9, 9, 100, 1100, 0, std::u16string(u"ab\0cd", 5)))
        .Add(ExtTextOutRecord(true, 9, 9, 100, 1300, 0, u"cut", 5000));  // count far past the record
    ASSERT_TRUE(emf.Write(page));
    EXPECT_EQ(Extract(page, false), L"Ansi text\r\nsmall8 small\u00E916\r\nwide at bounds\r\n\r\nab\r\ncut");
}

TEST_F(ExtractTest, GdiPageInBothLayouts) {
    // Courier New 10 pt at 600 dpi is the measuring font itself: cells of 50 pixels.
    const std::wstring page = Page(L"gdi.emf");
    // With 50-pixel cells, "Hello" at x 300 ends at 550 and "World" starts at 800, a gap of 250
    // pixels or five cells. "Next" ends at 500 and "to" starts at 550, one cell.
    ASSERT_TRUE(RecordPage(page, L"Courier New", 10,
                           {{300, 400, L"Hello"}, {800, 400, L"World"}, {300, 594, L"Next"}, {550, 594, L"to"}}));
    EXPECT_EQ(Extract(page, false), L"Hello World\r\nNext to");
    const std::wstring columns = Extract(page, true);
    // The substring skips whatever the column layout puts before the first letter. It checks the
    // five padding spaces between the words and the blank line that the 194-pixel row gap gives.
    EXPECT_EQ(columns.substr(columns.find(L'H')), L"Hello     World\r\n\r\nNext to");
}

TEST_F(ExtractTest, GlyphIndexTextComesBackAsCharacters) {
    // Each face is expected to give the same three lines. The third line is recorded as plain
    // characters, so the glyph-index lines can be compared with it.
    for (const wchar_t* face : {L"Courier New", L"Tahoma"}) {
        const std::wstring page = Page(L"glyphs.emf");
        ASSERT_TRUE(RecordPage(page, face, 12,
                               {{300, 300, L"The quick brown fox", true},
                                {300, 600, L"jumps over 13 lazy dogs!", true},
                                {300, 900, L"plain characters", false}}));
        EXPECT_EQ(Extract(page, false), L"The quick brown fox\r\njumps over 13 lazy dogs!\r\nplain characters") << face;
    }
}

TEST_F(ExtractTest, TemporaryFontShiftsMatchedGlyphsBy28) {
    const std::wstring page = Page(L"tmp.emf");
    const std::wstring text = L"ABC xyz";
    // The expected text is built from the printer's own glyph indices for the same face and
    // height, so the test never depends on how the font numbers its glyphs.
    ASSERT_TRUE(RecordPage(page, L"Courier New.tmp", 12, {{300, 300, text, true}}));
    // The glyphs the substituted real font gives, each plus 28.
    tlvr::UniqueDc printer(::CreateDCW(L"WINSPOOL", L"TALVERIN", nullptr, nullptr));
    LOGFONTW lf{};
    // A negative height asks for character height in pixels. At 600 dpi, 12 pt is MulDiv(12, 600,
    // 72) = 100, so lfHeight is -100.
    lf.lfHeight = -::MulDiv(12, ::GetDeviceCaps(printer.get(), LOGPIXELSY), 72);
    lf.lfWeight = FW_NORMAL;
    wcscpy(lf.lfFaceName, L"Courier New.tmp");
    tlvr::UniqueGdiObject font(::CreateFontIndirectW(&lf));
    tlvr::ScopedSelect select(printer.get(), font.get());
    std::vector<WORD> glyphs(text.size());
    ASSERT_NE(::GetGlyphIndicesW(printer.get(), text.c_str(), static_cast<int>(text.size()), glyphs.data(), 0),
              GDI_ERROR);
    std::wstring expected;
    for (WORD g : glyphs) expected.push_back(static_cast<wchar_t>(g + 28));
    EXPECT_EQ(Extract(page, false), expected);
}

TEST_F(ExtractTest, LegacyModeTakesGlyphIndicesAsCharactersAtTheBounds) {
    const std::wstring page = Page(L"legacy.emf");
    RawEmf emf;
    // 0x10 is ETO_GLYPH_INDEX, so the two code units are glyph numbers, not characters. This
    // record's two y values (100 and 300) let the output order show which one the extraction used.
    emf.Add(ExtTextOutRecord(true, 100, 100, 100, 300, 0x10, u"\x41\x42"));  // glyphs 0x41, 0x42
    emf.Add(ExtTextOutRecord(true, 100, 200, 100, 200, 0, u"first"));
    ASSERT_TRUE(emf.Write(page));
    const std::wstring versionKey = L"Software\\Wine\\AppDefaults\\win_tests.exe";
    const std::wstring output = ScratchDir() + L"legacy.txt";
    // Extraction runs in a child process of this test binary, so the Wine AppDefaults "Version"
    // value is in force from that process's start. The key is deleted after every run, so the next
    // call sees no legacy setting. The output file is read as UTF-16, so the byte count is halved.
    auto extractInChild = [&](bool legacy) {
        if (legacy) SetString(HKEY_CURRENT_USER, versionKey, L"Version", L"nt40");
        const DWORD code = harness::Run(Quoted(BinPath(L"win_tests.exe")) + L" --extract " + Quoted(page) + L" " +
                                        Quoted(output) + L" 0");
        DeleteTree(HKEY_CURRENT_USER, versionKey);
        EXPECT_EQ(code, 0u);
        const std::vector<BYTE> bytes = ReadFileBytes(output);
        return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2);
    };
    // Legacy mode: the raw numbers "AB", placed at the top of the bounds (y 300).
    EXPECT_EQ(extractInChild(true), L"first\r\nAB");
    // Otherwise: looked up in the font, placed at the reference point (y 100).
    const std::wstring normal = extractInChild(false);
    // Seven characters are checked: CR, LF and "first". Here the glyph record at y 100 sorts
    // before "first" at y 200.
    EXPECT_EQ(normal.substr(normal.size() - 7), L"\r\nfirst");
    EXPECT_NE(normal.substr(0, 2), L"AB");
}

TEST_F(ExtractTest, PageWithoutTextAppendsNothing) {
    const std::wstring page = Page(L"empty.emf");
    ASSERT_TRUE(RawEmf().Write(page));
    // With no text at all, the job must also leave its left margin unset. Otherwise a later page
    // in the same job would be laid out against a margin no text produced.
    tlvr::PageExtraction job(true);
    EXPECT_EQ(ExtractIn(job, page), L"");
    EXPECT_EQ(job.LeftMargin(), tlvr::kNoLeftMargin);
}

TEST_F(ExtractTest, UnusablePagesFailWithoutAReport) {
    Listener listener;
    WriteFileBytes(Page(L"text.emf"), "this is not a metafile");
    // short.emf begins like a metafile but ends after eight bytes.
    WriteFileBytes(Page(L"short.emf"), std::string("\x01\0\0\0\x6c\0\0\0", 8));
    EXPECT_EQ(Extract(Page(L"missing.emf"), true), L"<failed>");
    EXPECT_EQ(Extract(Page(L"text.emf"), true), L"<failed>");
    EXPECT_EQ(Extract(Page(L"short.emf"), true), L"<failed>");
    // Settle waits until the listener hears nothing more. An empty record list means none of the
    // three failures posted a report, unlike the missing-printer case below.
    ASSERT_TRUE(listener.Settle());
    EXPECT_TRUE(listener.Records().empty());
}

TEST_F(ExtractTest, MissingPrinterIsReported) {
    const std::wstring page = Page(L"page.emf");
    ASSERT_TRUE(RecordPage(page, L"Courier New", 10, {{100, 100, L"x"}}));
    // A page on its own, and the first page of a job, which makes the
    // printer context for the whole job: the job's next page makes it.
    for (bool inJob : {false, true}) {
        tlvr::PageExtraction job(false);
        ASSERT_TRUE(DeletePrinterTalverin());
        Listener listener;
        // The listener's first record is expected to carry the value 0xF052 in its wParam.
        EXPECT_EQ(ExtractIn(job, page), L"<failed>");
        ASSERT_TRUE(listener.WaitForRecords(1));
        EXPECT_EQ(listener.Records()[0].wParam, 0xF052u);
        // Reinstalling the printer comes before the second extraction. With inJob set, the same
        // job object is reused, so it must make a printer context again after its first attempt
        // failed.
        EXPECT_EQ(harness::Run(Quoted(BinPath(L"vpsubmit.exe")) + L" --install"), 0u);
        EXPECT_EQ(inJob ? ExtractIn(job, page) : Extract(page, false), L"x");
    }
}

// Real-world pages, where the shared samples are present.
TEST_F(ExtractTest, SamplePagesExtractCompletely) {
    wchar_t folder[MAX_PATH] = {};
    // The test is skipped when the variable is unset or names no existing folder.
    if (!::GetEnvironmentVariableW(L"TALVERIN_EMF_SAMPLES", folder, MAX_PATH) || !FileExists(folder))
        GTEST_SKIP() << "the EMF samples folder is absent (TALVERIN_EMF_SAMPLES)";
    int pages = 0;
    for (const wchar_t* sub : {L"\\diagrams\\", L"\\records\\"}) {
        const std::wstring dir = std::wstring(folder) + sub;
        WIN32_FIND_DATAW data;
        HANDLE find = ::FindFirstFileW((dir + L"*.emf").c_str(), &data);
        ASSERT_NE(find, INVALID_HANDLE_VALUE) << Narrow(dir);
        do {
            for (bool keep : {true, false}) {
                // Every page is extracted in both layouts, and neither may fail.
                const std::wstring text = Extract(dir + data.cFileName, keep);
                EXPECT_NE(text, L"<failed>") << Narrow(data.cFileName);
            }
            ++pages;
        } while (::FindNextFileW(find, &data));
        ::FindClose(find);
    }
    // The two subfolders together must hold exactly 30 pages.
    EXPECT_EQ(pages, 30);
}

// Each hostile page and each page of many fonts as a job of its own through
// the converter (column layout): converted within the bound.
TEST_F(ExtractTest, NoPageTakesTheConverterPastItsMemoryBound) {
    // These values enable text and EMF output with formatting kept, so the converter lays text out
    // in columns.
    SetDword(HKEY_CURRENT_USER, L"Software\\TALVERIN", L"TXT: Enabled", 1);
    SetDword(HKEY_CURRENT_USER, L"Software\\TALVERIN", L"TXT: Keep formatting", 1);
    SetDword(HKEY_CURRENT_USER, L"Software\\TALVERIN", L"EMF: Enabled", 1);
    const std::wstring converter = converter_run::ConverterUnderTest();
    for (const hostile::HostilePage& c : hostile::MemoryPages()) {
        const std::wstring page = Page(L"memory.emf"), job = Page(L"memory.ini");
        ASSERT_TRUE(c.page.Write(page)) << c.name;
        converter_run::WriteOnePageJob(job, page);
        // The run is stopped at twice the bound, where stoppedAbove is set. Separately, the peak
        // must stay within the bound itself.
        const converter_run::Outcome run = converter_run::RunMeasured(converter, job, 2 * converter_run::kMemoryBound);
        // Peak memory in MB (bytes / 1048576) and the exit code are printed for every page, so the
        // log shows the margin even when the test passes.
        std::printf("  %-55s peak %6.1f MB, exit %lu\n", c.name, static_cast<double>(run.peakBytes) / 1048576.0,
                    static_cast<unsigned long>(run.exitCode));
        EXPECT_FALSE(run.stoppedAbove) << c.name << ": ended past " << 2 * converter_run::kMemoryBound << " bytes";
        EXPECT_LE(run.peakBytes, converter_run::kMemoryBound) << c.name;
        EXPECT_EQ(run.exitCode, 0u) << c.name;
    }
}

}  // namespace
