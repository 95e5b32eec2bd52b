// Measurements kept for the pages of a job: every page of a job gives the
// text it gives alone with every record played and every text measured
// afresh, whatever pages came before it and in whichever order.
#include "extract_fixture.h"
#include "harness/emf.h"
#include "harness/files.h"
#include "hostile_pages.h"
#include "page_extract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

using namespace harness;

namespace {

class JobMeasureTest : public ExtractFixture {
protected:
    JobMeasureTest() : ExtractFixture(L"jobmeasure") {}
    // Each page of a job from the margin of a fresh converter run: the
    // margin a run carries from page to page is not what is compared here.
    static std::wstring ExtractFresh(tlvr::PageExtraction& job, const std::wstring& page) {
        job.ResetLeftMargin();
        return ExtractIn(job, page);
    }
};

// The same texts at the same logical places in one font made and selected
// the same way (so in the same slot of the object table), of a height of its
// own, drawn through a mapping of viewport / window units.
struct ScalePage {
    const wchar_t* name;
    int height;
    int viewport, window;
    bool mapperFlags;
};

bool RecordScalePage(const std::wstring& path, const ScalePage& scale) {
    tlvr::UniqueDc printer(::CreateDCW(L"WINSPOOL", L"TALVERIN", nullptr, nullptr));
    if (!printer) return false;
    HDC dc = ::CreateEnhMetaFileW(printer.get(), path.c_str(), nullptr, nullptr);
    if (!dc) return false;
    ::SetMapMode(dc, MM_ANISOTROPIC);
    ::SetWindowExtEx(dc, scale.window, scale.window, nullptr);
    ::SetViewportExtEx(dc, scale.viewport, scale.viewport, nullptr);
    if (scale.mapperFlags) ::SetMapperFlags(dc, 1);
    LOGFONTW lf{};
    lf.lfHeight = -scale.height;
    lf.lfWeight = FW_NORMAL;
    wcsncpy(lf.lfFaceName, L"Arial", LF_FACESIZE - 1);
    HGDIOBJ font = ::CreateFontIndirectW(&lf);
    ::SelectObject(dc, font);
    const std::wstring texts[] = {L"Illicit", L"WWW mm", L"a b c", L"Illicit", L"x"};
    int y = 100, x = 100;
    for (int line = 0; line < 12; ++line) {
        for (int run = 0; run < 3; ++run) {
            const std::wstring& s = texts[(line + run) % 5];
            ::ExtTextOutW(dc, x + run * 430, y, 0, nullptr, s.c_str(), static_cast<UINT>(s.size()), nullptr);
        }
        y += 1000 + 37 * line;  // gaps that fall on both sides of a whole number of lines
        x += 13;
    }
    ::SelectObject(dc, ::GetStockObject(SYSTEM_FONT));
    HENHMETAFILE emf = ::CloseEnhMetaFile(dc);
    ::DeleteObject(font);
    if (!emf) return false;
    ::DeleteEnhMetaFile(emf);
    return true;
}

}  // namespace

TEST_F(JobMeasureTest, EveryPageOfAJobGivesWhatItGivesAlone) {
    const ScalePage scales[] = {
        {L"h97.emf", 97, 1, 1, false},
        {L"h150.emf", 150, 1, 1, false},
        {L"h60.emf", 60, 1, 1, false},
        {L"h97-1-40.emf", 97, 1, 40, false},
        {L"h97-1-25.emf", 97, 1, 25, false},
        {L"h97-2-1.emf", 97, 2, 1, false},
        {L"h97-1-40-flags.emf", 97, 1, 40, true},
        {L"h150-flags.emf", 150, 1, 1, true},
    };
    std::vector<std::wstring> pages;
    for (const ScalePage& scale : scales) {
        pages.push_back(Page(scale.name));
        ASSERT_TRUE(RecordScalePage(pages.back(), scale)) << Narrow(scale.name);
    }
    const std::wstring folder = SamplesFolder();
    if (folder.empty()) std::printf("the EMF samples folder is absent (TALVERIN_EMF_SAMPLES): only made pages\n");
    else
        for (const std::wstring& page : SamplePages(folder)) pages.push_back(page);
    std::sort(pages.begin() + std::size(scales), pages.end());

    std::map<std::pair<std::wstring, bool>, std::wstring> alone;
    for (const std::wstring& page : pages)
        for (bool keep : {false, true}) {
            const std::wstring text = reference::Text(page, keep);
            ASSERT_NE(text, L"<failed>") << Narrow(page);
            alone[std::make_pair(page, keep)] = text;
        }
    // Fonts of other heights in the same slot lay the page out differently:
    // a cache that took one page's measurements for another's would show.
    std::set<std::wstring> columnLayouts;
    for (std::size_t i = 0; i < 3; ++i) columnLayouts.insert(alone[std::make_pair(pages[i], true)]);
    EXPECT_EQ(columnLayouts.size(), 3u);

    // Each order puts other pages before each page; a same page twice in a
    // job meets its own measurements.
    std::vector<std::wstring> forward = pages, backward(pages.rbegin(), pages.rend());
    forward.insert(forward.end(), pages.begin(), pages.begin() + std::size(scales));
    for (const std::vector<std::wstring>* order : {&forward, &backward})
        for (bool keep : {true, false}) {
            tlvr::PageExtraction job(keep);
            for (const std::wstring& page : *order)
                EXPECT_EQ(ExtractFresh(job, page), alone[std::make_pair(page, keep)])
                    << Narrow(page) << " keep formatting " << keep;
        }
}

// Printing programs make a new font handle for the same font on every page:
// a font's glyph table is built once for the job, and every page still reads
// its glyph runs as it does alone.
TEST_F(JobMeasureTest, GlyphTablesAreBuiltOncePerFontOfAJob) {
    std::vector<std::wstring> pages;
    const wchar_t* faces[] = {L"Tahoma", L"Tahoma", L"Arial", L"Tahoma"};
    for (int i = 0; i < 4; ++i) {
        pages.push_back(Page(L"glyphs" + std::to_wstring(i) + L".emf"));
        // The same marks in the corners give every page the same frame, as
        // spooled pages have (the paper's): the pages play at one scale.
        const std::vector<DrawnRun> runs = {{0, 0, L"|"},
                                            {300, 300 + 100 * i, L"Glyph run " + std::to_wstring(i), true},
                                            {300, 900, L"W\u00E4rme und K\u00E4lte", true},
                                            {300, 1200, L"characters", false},
                                            {4500, 6500, L"|"}};
        ASSERT_TRUE(RecordPage(pages.back(), faces[i], 10 + (i == 3 ? 4 : 0), runs));
    }
    std::vector<std::wstring> alone;
    for (const std::wstring& page : pages) alone.push_back(reference::Text(page, true));
    tlvr::PageExtraction job(true);
    for (std::size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(ExtractFresh(job, pages[i]), alone[i]) << i;
    // Tahoma at 10 and at 14 points, and Arial.
    EXPECT_EQ(job.Figures().glyphIndexes, 3u);
    EXPECT_NE(alone[0].find(L"Glyph run 0"), std::wstring::npos) << Narrow(alone[0]);
}

// A job of more fonts than a count-bounded cache held: every font's glyph
// table is still built once for the whole job, not again on every page.
TEST_F(JobMeasureTest, GlyphTablesOfManyFontsAreBuiltOncePerJob) {
    constexpr int kFonts = 128, kPages = 3;
    std::vector<std::wstring> pages;
    for (int p = 0; p < kPages; ++p) {
        pages.push_back(Page(L"fonts" + std::to_wstring(p) + L".emf"));
        ASSERT_TRUE(hostile::TahomaRunsPage(kFonts, [](int) { return std::wstring(L"Run"); }).Write(pages.back()));
    }
    const std::wstring alone = reference::Text(pages[0], true);
    ASSERT_EQ(std::count(alone.begin(), alone.end(), L'R'), kFonts) << Narrow(alone);
    tlvr::PageExtraction job(true);
    for (const std::wstring& page : pages) EXPECT_EQ(ExtractFresh(job, page), alone);
    EXPECT_EQ(job.Figures().glyphIndexes, static_cast<std::uint64_t>(kFonts));
}
