#include "text_layout.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace tlvr;

namespace {

// A run with its own font's space (w × h), its width in that font and in the fixed font.
TextItem Item(std::int32_t x, std::int32_t y, std::u16string text, std::int32_t spaceW = 10, std::int32_t spaceH = 50,
              std::int32_t textW = 0, std::int32_t fixedW = 0) {
    TextItem item;
    item.position = {x, y};
    item.text = std::move(text);
    item.spaceExtent = {spaceW, spaceH};
    item.textExtent = {textW, spaceH};
    item.fixedExtent = {fixedW, spaceH};
    return item;
}

// The printer's papers, A4 and Letter in tenths of a millimetre, at 600 dpi.
const std::vector<Size32> kPrinterPapers = {{2099, 2970}, {2159, 2794}};
const LayoutLimits kLimits = LayoutLimitsForPapers(kPrinterPapers, 600, 600, {4958, 7016});

std::u16string Layout(std::vector<TextItem> items, bool keep = true, std::int32_t fixedSpace = 10,
                      std::uint32_t margin = kNoLeftMargin, const LayoutLimits& limits = kLimits) {
    std::sort(items.begin(), items.end(), CompareTextItems);
    std::u16string out;
    AssemblePageText(items, fixedSpace, keep, limits, margin, out);
    return out;
}

std::u16string Breaks(int n) {
    std::u16string s;
    for (int i = 0; i < n; ++i) s += u"\r\n";
    return s;
}

}  // namespace

TEST(CompareTextItems, TopToBottomThenLeftToRight) {
    std::vector<TextItem> items = {Item(5, 10, u"c"), Item(-3, 10, u"b"), Item(100, -1, u"a"), Item(0, 11, u"d")};
    std::sort(items.begin(), items.end(), CompareTextItems);
    std::u16string order;
    for (const TextItem& i : items) order += i.text;
    EXPECT_EQ(order, u"abcd");
}

TEST(ColumnLayout, LineBreaksFollowTheRatioRoundedUp) {
    // First runs at y=100 with space height 100: one break before the first line.
    EXPECT_EQ(Layout({Item(0, 100, u"a", 10, 100), Item(0, 250, u"b", 10, 50)}), Breaks(1) + u"a" + Breaks(3) + u"b");
    EXPECT_EQ(Layout({Item(0, 100, u"a", 10, 100), Item(0, 250, u"b", 10, 40)}), Breaks(1) + u"a" + Breaks(4) + u"b");
    // A difference of 1 is a new line all the same.
    EXPECT_EQ(Layout({Item(0, 0, u"a"), Item(0, 1, u"b")}), u"a" + Breaks(1) + u"b");
}

TEST(ColumnLayout, FirstLineOfThePage) {
    EXPECT_EQ(Layout({Item(0, 300, u"x", 10, 100)}), Breaks(3) + u"x");
    EXPECT_EQ(Layout({Item(0, 0, u"x", 10, 100)}), u"x");
    EXPECT_EQ(Layout({Item(0, -70, u"x", 10, 100)}), u"x");
}

TEST(ColumnLayout, IndentationInFixedColumnsFromTheMargin) {
    // The margin is the smallest x; 95 beyond it at a fixed space of 10 is 9 columns.
    EXPECT_EQ(Layout({Item(50, 0, u"m"), Item(145, 100, u"n", 10, 100)}), u"m" + Breaks(1) + u"         n");
}

TEST(ColumnLayout, RunsOnOneLine) {
    struct Case {
        const char* name;
        TextItem second;
        std::u16string expected;
    };
    // The first run ends at 80 in its font and at 100 in the fixed font.
    const TextItem first = Item(0, 0, u"a", 20, 50, 80, 100);
    const Case cases[] = {
        {"fixed gap rounds to 0, one space of its own font: one blank", Item(105, 0, u"b", 20), u"a b"},
        {"fixed gap rounds to 0, less than a space: none", Item(105, 0, u"b", 30), u"ab"},
        {"fixed columns counted", Item(130, 0, u"b", 20), u"a   b"},
        {"previous run reaches past it in the fixed font: none", Item(85, 0, u"b", 1), u"ab"},
        {"drawn twice at the same place", Item(0, 0, u"a", 20, 50, 80, 100), u"aa"},
        {"an empty run still takes part", Item(150, 0, u"", 20), u"a     "},
    };
    for (const Case& c : cases) EXPECT_EQ(Layout({first, c.second}), c.expected) << c.name;
}

TEST(PlainLayout, OneBlankBetweenRunsOneBreakBetweenLines) {
    EXPECT_EQ(Layout({Item(0, 0, u"a"), Item(500, 0, u"b"), Item(900, 700, u"c")}, false), u"a b\r\nc");
    EXPECT_EQ(Layout({Item(7, 3, u"a"), Item(7, 3, u"a")}, false), u"a a");
    EXPECT_EQ(Layout({Item(0, 0, u""), Item(0, 9, u"x")}, false), u"\r\nx");
}

TEST(Layout, EmptyPageAppendsNothingAndKeepsTheMargin) {
    for (bool keep : {true, false}) {
        std::uint32_t margin = 42;
        std::u16string out = u"before";
        AssemblePageText({}, 10, keep, kLimits, margin, out);
        EXPECT_EQ(out, u"before");
        EXPECT_EQ(margin, 42u);
    }
}

TEST(Layout, MarginCarriesToLaterPagesOnly) {
    std::uint32_t margin = kNoLeftMargin;
    std::u16string page1, page2;
    AssemblePageText({Item(100, 0, u"p1")}, 10, true, kLimits, margin, page1);
    AssemblePageText({Item(200, 0, u"p2")}, 10, true, kLimits, margin, page2);
    EXPECT_EQ(page1, u"p1");
    EXPECT_EQ(page2, u"          p2");  // (200 - 100) / 10
    EXPECT_EQ(margin, 100u);
    // A negative x counts as larger than any non-negative one.
    AssemblePageText({Item(-5, 0, u"n")}, 10, true, kLimits, margin, page2);
    EXPECT_EQ(margin, 100u);
}

TEST(Layout, BrokenMeasurementsStillGiveBoundedOutput) {
    struct Case {
        const char* name;
        std::vector<TextItem> items;
        std::int32_t fixedSpace;
        std::u16string expected;
    };
    const Case cases[] = {
        {"space height 0: a new line, no blank lines", {Item(0, 0, u"a"), Item(0, 900, u"b", 10, 0)}, 10, u"a\r\nb"},
        {"space width 0: a positive gap gives one blank",
         {Item(0, 0, u"a", 0, 50, 5, 5), Item(6, 0, u"b", 0)},
         10,
         u"a b"},
        {"fixed space width 0: the own font decides",
         {Item(0, 0, u"a", 10, 50, 10, 10), Item(500, 0, u"b")},
         0,
         u"a b"},
        {"everything 0", {Item(0, 0, u"a", 0, 0), Item(7, 0, u"b", 0, 0), Item(7, 8, u"c", 0, 0)}, 0, u"a b\r\n c"},
    };
    for (const Case& c : cases) EXPECT_EQ(Layout(c.items, true, c.fixedSpace), c.expected) << c.name;

    // Absurd distances are capped.
    const std::u16string far = Layout({Item(0, 0, u"a"), Item(2000000000, 2000000000, u"b", 1, 1)}, true, 1);
    EXPECT_EQ(far, u"a" + Breaks(static_cast<int>(kLimits.lineBreaksPerGap)) +
                       std::u16string(static_cast<std::size_t>(kLimits.spacesPerGap), u' ') + u"b");
    // Extreme coordinates wrap as 32-bit numbers and never trap.
    const std::u16string wrapped = Layout(
        {Item(INT32_MIN, INT32_MIN, u"a", -1, -1, INT32_MAX, INT32_MAX), Item(INT32_MAX, INT32_MAX, u"b", -1, -1)},
        true, -1);
    EXPECT_LE(wrapped.size(), 2 + 2 * kLimits.lineBreaksPerGap + static_cast<std::size_t>(kLimits.spacesPerGap) * 2);
}

TEST(LayoutLimits, LargestPaperSideInPixels) {
    struct Case {
        const char* name;
        std::vector<Size32> papers;
        std::int32_t dpiX, dpiY;
        Size32 page;
        std::uint32_t limit;
    };
    const Case cases[] = {
        {"A4 and Letter at 600 dpi: A4's height", kPrinterPapers, 600, 600, {}, 7016},
        {"either orientation counts", {{2970, 2099}}, 600, 600, {}, 7016},
        {"the higher of two resolutions", {{2099, 2970}}, 300, 1200, {}, 14032},
        {"A0 at 1200 dpi", {{8410, 11890}}, 1200, 1200, {}, 56174},
        {"a page larger than any paper listed", {{2099, 2970}}, 600, 600, {9000, 100}, 9000},
        {"no resolution: the page alone", kPrinterPapers, 0, 0, {4958, 7016}, 7016},
        {"broken paper sizes are left out", {{-5, -7}, {0, 0}}, 600, 600, {4958, 7016}, 7016},
        {"nothing known: the fallback", {}, 0, 0, {}, kFallbackLayoutLimit},
        {"the largest paper device settings carry, at their highest resolution",
         {{32767, 100}},
         32767,
         1,
         {},
         kMaxLayoutLimit},
        {"reports beyond device settings' range count as its end",
         {{99999, 99999}},
         INT32_MAX,
         INT32_MAX,
         {INT32_MAX, 5},
         kMaxLayoutLimit},
    };
    for (const Case& c : cases) {
        const LayoutLimits limits = LayoutLimitsForPapers(c.papers, c.dpiX, c.dpiY, c.page);
        EXPECT_EQ(limits.lineBreaksPerGap, c.limit) << c.name;
        EXPECT_EQ(limits.spacesPerGap, static_cast<std::int32_t>(c.limit)) << c.name;
    }
}

TEST(ColumnLayout, GapsThatFitThePageComeOutWhole) {
    // A 3-pixel line 2,062 lines further down, 1,200 fixed columns to the right:
    // both within an A4 page at 600 dpi, and both beyond the old bound of 1,000.
    const std::u16string out = Layout({Item(0, 0, u"a", 10, 3), Item(12000, 2062 * 3, u"b", 10, 3)});
    EXPECT_EQ(out, u"a" + Breaks(2062) + std::u16string(1200, u' ') + u"b");
    // The bound follows the page: with the limits of a small page the same gap is cut there.
    const LayoutLimits postcard = LayoutLimitsForPapers({{1000, 1480}}, 600, 600, {});
    EXPECT_EQ(postcard.lineBreaksPerGap, 3497u);
    EXPECT_EQ(Layout({Item(0, 0, u"a", 10, 1), Item(0, 5000, u"b", 10, 1)}, true, 10, kNoLeftMargin, postcard),
              u"a" + Breaks(3497) + u"b");
}

// The converter measures a run in the fixed font only where the layout reads
// it: whatever the other runs hold there, the page comes out the same.
TEST(ColumnLayout, FixedExtentsReadOnlyBeforeARunOnTheSameLine) {
    const std::vector<std::vector<TextItem>> pages = {
        {Item(0, 0, u"a", 10, 50, 30, 40), Item(50, 0, u"b", 10, 50, 30, 40), Item(0, 100, u"c", 10, 50, 30, 40)},
        {Item(20, 0, u"one"), Item(300, 0, u"two", 7, 20, 90, 0), Item(310, 0, u"three", 7, 20, 0, 70),
         Item(0, 90, u"four", 10, 50, 0, 55), Item(200, 400, u"five")},
        {Item(5, 5, u"alone", 10, 50, 80, 80)},
        {},
    };
    const std::vector<bool> usedOnFirst = {true, false, false};
    std::vector<TextItem> first = pages[0];
    std::sort(first.begin(), first.end(), CompareTextItems);
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(FixedExtentUsed(first, i), usedOnFirst[i]) << i;

    for (std::vector<TextItem> items : pages) {
        std::sort(items.begin(), items.end(), CompareTextItems);
        std::vector<TextItem> scrambled = items;
        for (std::size_t i = 0; i < scrambled.size(); ++i)
            if (!FixedExtentUsed(scrambled, i)) scrambled[i].fixedExtent = {-7777, 123456};
        for (bool keep : {true, false}) {
            std::uint32_t marginA = kNoLeftMargin, marginB = kNoLeftMargin;
            std::u16string a, b;
            AssemblePageText(items, 10, keep, kLimits, marginA, a);
            AssemblePageText(scrambled, 10, keep, kLimits, marginB, b);
            EXPECT_EQ(a, b) << "keep formatting " << keep;
        }
    }
    // A used extent does count: scrambling it changes the page.
    std::vector<TextItem> scrambled = first;
    scrambled[0].fixedExtent = {-7777, 123456};
    EXPECT_NE(Layout(first), Layout(scrambled));
}

namespace {

// Runs of one letter on a grid far wider and taller than any paper: each gap
// alone fits the per-gap bounds, together they would not fit the page.
TEST(ColumnLayout, APageWritesNoMorePaddingThanItsPaperHolds) {
    LayoutLimits limits = kLimits;
    const Size32 cell{50, 94};  // Courier New 10 pt at 600 dpi
    limits.paddingPerPage = PagePaddingBound(limits.lineBreaksPerGap, cell);
    EXPECT_EQ(limits.paddingPerPage, (7016u / 50 + 1) * (7016u / 94 + 1));
    std::vector<TextItem> spread;
    for (int row = 0; row < 100; ++row)
        for (int column = 0; column < 200; ++column) spread.push_back(Item(column * 4000, row * 5000, u"x", 10, 50));
    const std::u16string out = Layout(spread, true, cell.cx, kNoLeftMargin, limits);
    const std::size_t runs = spread.size();
    // The letters, one separator for each run, and the paper's worth of padding.
    EXPECT_LE(out.size(), runs + 2 * runs + 2 * limits.paddingPerPage);
    EXPECT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), u'x')), runs);
    // A page that fits its paper is not cut: the same as without the bound.
    std::vector<TextItem> letter;
    for (int line = 0; line < 60; ++line)
        letter.push_back(Item(600 + (line % 7) * 300, 600 + line * 100, u"a line of text", 50, 94, 700, 700));
    EXPECT_EQ(Layout(letter, true, cell.cx, kNoLeftMargin, limits), Layout(letter, true, cell.cx));
    // Without a measurable fixed font, a hundred cells a side.
    EXPECT_EQ(PagePaddingBound(7016, {0, 94}), 101u * 101u);
}

}  // namespace
