#include "emf_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace tlvr;

namespace {

using Bytes = std::vector<std::uint8_t>;

void Put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A record of `type` whose fields after the size are `fields`; the size
// field holds the real size unless `size` is given.
Bytes Record(std::uint32_t type, const std::vector<std::uint32_t>& fields = {},
             std::optional<std::uint32_t> size = std::nullopt) {
    Bytes b;
    Put32(b, type);
    Put32(b, size ? *size : static_cast<std::uint32_t>(8 + 4 * fields.size()));
    for (std::uint32_t v : fields) Put32(b, v);
    return b;
}

// An 88-byte header with `handles` object-table entries.
Bytes Header(std::uint16_t handles, std::uint32_t nDescription = 0, std::uint32_t offDescription = 0) {
    std::vector<std::uint32_t> f(20, 0);
    f[8] = 0x464D4520;         // signature (offset 40)
    f[9] = 0x10000;            // version
    f[12] = handles;           // nHandles (offset 56, 16 bits)
    f[13] = nDescription;      // offset 60
    f[14] = offDescription;    // offset 64
    f[16] = 100, f[17] = 100;  // szlDevice
    f[18] = 50, f[19] = 50;    // szlMillimeters
    return Record(kEmrHeader, f);
}

Bytes Eof() { return Record(kEmrEof, {0, 16, 20}); }

Bytes Page(const std::vector<Bytes>& records, std::uint16_t handles = 4) {
    Bytes page = Header(handles);
    for (const Bytes& r : records) page.insert(page.end(), r.begin(), r.end());
    return page;
}

// EMR_EXTCREATEFONTINDIRECTW: the index, then 92 bytes of LOGFONTW.
Bytes Font(std::uint32_t index) {
    std::vector<std::uint32_t> f(24, 0);
    f[0] = index;
    return Record(82, f);
}

// A table of 4 entries whose entries 1 and 3 hold fonts, entry 2 a pen.
bool Plays(const Bytes& record) {
    GateState state(4);
    state.fonts[1] = state.fonts[3] = true;
    return MayPlayRecord(record.data(), record.size(), state);
}

constexpr std::uint32_t kStock = 0x80000000u;

TEST(RecordGate, ChainEndsAtEofOrAtTheFirstBrokenRecord) {
    const Bytes mapMode = Record(17, {8});
    struct Case {
        const char* name;
        Bytes page;
        bool broken;
        std::size_t records;  // header and EOF included
    };
    Bytes trailing = Page({mapMode, Eof()});
    Put32(trailing, 0xDEADBEEF);  // a stray word after EOF is not part of the page
    Bytes cut = Page({mapMode, mapMode});
    cut.resize(cut.size() - 4);  // the last record runs past the bytes
    const Case cases[] = {
        {"sound", Page({mapMode, Record(33), Eof()}), false, 4},
        {"records after EOF", Page({mapMode, Eof(), mapMode, Eof()}), false, 3},
        {"stray bytes after EOF", trailing, false, 3},
        // A record claiming 0 bytes would be handed over again for ever.
        {"size 0", Page({mapMode, Record(17, {8}, 0), Eof()}), true, 2},
        {"size under 8", Page({mapMode, Record(17, {8}, 4), Eof()}), true, 2},
        {"size not a multiple of 4", Page({mapMode, Record(17, {8}, 14), Eof()}), true, 2},
        {"size past the bytes", Page({mapMode, Record(17, {8}, 0x7FFFFFF0), Eof()}), true, 2},
        {"no EOF", Page({mapMode, mapMode}), true, 3},
        {"last record cut", cut, true, 2},
        {"first record no header", Bytes(Record(17, {8})), true, 0},
        {"header too short", Record(kEmrHeader, {0, 0, 0, 0}), true, 0},
    };
    for (const Case& c : cases) {
        const PageGate gate = CheckPageRecords(c.page.data(), c.page.size());
        EXPECT_EQ(gate.broken, c.broken) << c.name;
        EXPECT_EQ(gate.records.size(), c.records) << c.name;
    }
    EXPECT_TRUE(CheckPageRecords(nullptr, 100).broken);
    const Bytes header = Header(4);
    EXPECT_EQ(CheckPageRecords(header.data(), 7).records.size(), 0u);
}

TEST(RecordGate, PlaysOnlySoundStateRecords) {
    struct Case {
        const char* name;
        Bytes record;
        bool plays;
    };
    const Case cases[] = {
        // State that text measurement depends on, sound.
        {"window extent", Record(9, {100, 100}), true},
        {"window origin", Record(10, {0, 0}), true},
        {"viewport extent", Record(11, {100, 100}), true},
        {"viewport origin", Record(12, {5, 5}), true},
        {"mapper flags", Record(16, {1}), true},
        {"map mode", Record(17, {8}), true},
        {"scale viewport", Record(31, {1, 2, 1, 2}), true},
        {"scale window", Record(32, {3, 1, 3, 1}), true},
        {"save", Record(33), true},
        {"world transform", Record(35, {0x3F800000, 0, 0, 0x3F800000, 0, 0}), true},
        {"modify transform", Record(36, {0x3F800000, 0, 0, 0x3F800000, 0, 0, 4}), true},
        {"select a font", Record(37, {3}), true},
        {"select stock font", Record(37, {kStock | 13}), true},
        {"select default GUI font", Record(37, {kStock | 17}), true},
        {"delete a font", Record(40, {1}), true},
        {"create font in a free entry", Font(2), true},
        // The same types with unsound fields.
        {"map mode short", Record(17), false},
        {"world transform short", Record(35, {0x3F800000, 0, 0, 0x3F800000, 0}), false},
        {"scale by 0", Record(31, {1, 0, 1, 2}), false},
        {"scale window by 0", Record(32, {1, 2, 1, 0}), false},
        {"select past the table", Record(37, {4}), false},
        {"select far past", Record(37, {0x7FFFFFFF}), false},
        {"select the metafile", Record(37, {0}), false},
        {"select unused stock", Record(37, {kStock | 9}), false},
        {"select past the stock", Record(37, {kStock | 20}), false},
        // Objects that do not change the text: never made, never selected.
        {"select the pen's entry", Record(37, {2}), false},
        {"delete the pen's entry", Record(40, {2}), false},
        {"select stock brush", Record(37, {kStock | 0}), false},
        {"select stock pen", Record(37, {kStock | 19}), false},
        {"select stock palette", Record(37, {kStock | 15}), false},
        {"delete past the table", Record(40, {4}), false},
        {"delete stock", Record(40, {kStock | 13}), false},
        {"delete the metafile", Record(40, {0}), false},
        {"create font past the table", Font(4), false},
        // A font made into an entry that holds one would leave the old one behind.
        {"create font in an entry holding a font", Font(3), false},
        // Mapping state that would leave every later measurement undefined.
        {"zero window extent", Record(9, {0, 100}), false},
        {"zero viewport extent", Record(11, {100, 0}), false},
        {"negative extent (a flip)", Record(9, {100, static_cast<std::uint32_t>(-100)}), true},
        {"scale to zero", Record(32, {0, 2, 1, 2}), false},
        {"scale viewport to zero", Record(31, {1, 2, 0, 2}), false},
        {"transform with NaN", Record(35, {0x7FC00000, 0, 0, 0x3F800000, 0, 0}), false},
        {"transform with Inf offset", Record(35, {0x3F800000, 0, 0, 0x3F800000, 0x7F800000, 0}), false},
        {"transform that cannot be inverted", Record(35, {0x3F800000, 0x3F800000, 0x3F800000, 0x3F800000, 0, 0}),
         false},
        {"transform whose determinant overflows", Record(35, {0x7F000000, 0, 0, 0x7F000000, 0, 0}), false},
        {"transform whose determinant underflows", Record(35, {0x00800000, 0, 0, 0x00800000, 0, 0}), false},
        {"rotation", Record(35, {0, 0x3F800000, 0xBF800000, 0, 5, 5}), true},
        {"multiply by NaN", Record(36, {0x7FC00000, 0, 0, 0x3F800000, 0, 0, 2}), false},
        {"multiply by a singular transform", Record(36, {0, 0, 0, 0, 0, 0, 3}), false},
        {"reset to identity ignores the transform given", Record(36, {0x7FC00000, 0, 0, 0, 0, 0, 1}), true},
        {"create font short", Record(82, {1, 0, 0}), false},
        // Records that only draw, however sound.
        {"line to", Record(54, {10, 10}), false},
        {"polygon16", Record(86, {0, 0, 10, 10, 1, 0}), false},
        {"create pen", Record(38, {1, 0, 1, 0, 0}), false},
        {"brush", Record(39, {1, 0, 0, 0}), false},
        {"fill region", Record(71, {0, 0, 10, 10, 0, 1}), false},
        {"text W", Record(84, std::vector<std::uint32_t>(17, 0)), false},
        {"small text", Record(108, std::vector<std::uint32_t>(7, 0)), false},
        {"EOF", Eof(), false},
        {"unknown type", Record(0x7FFFFFFF, {1, 2}), false},
    };
    for (const Case& c : cases) EXPECT_EQ(Plays(c.record), c.plays) << c.name;
    GateState state(4);
    EXPECT_FALSE(MayPlayRecord(nullptr, 8, state));
}

TEST(RecordGate, HeaderNeedsSignatureAndItsRangesInside) {
    EXPECT_TRUE(Plays(Header(4)));
    EXPECT_TRUE(Plays(Header(4, 2, 84)));            // description: the last 4 bytes
    EXPECT_FALSE(Plays(Header(4, 3, 84)));           // one unit past the record
    EXPECT_FALSE(Plays(Header(4, 0x80000000u, 8)));  // count x 2 overflows 32 bits
    Bytes unsigned_ = Header(4);
    unsigned_[40] = 0;
    EXPECT_FALSE(Plays(unsigned_));
    // A pixel-format range is checked only where the header has those fields.
    Bytes longer = Header(4);
    for (std::uint32_t v : {8u, 100u, 0u}) Put32(longer, v);  // cbPixelFormat 8 at offset 100: past
    longer[4] = static_cast<std::uint8_t>(longer.size());
    EXPECT_FALSE(Plays(longer));
    longer[92] = 92;  // 8 bytes at 92: inside
    EXPECT_TRUE(Plays(longer));
    // Only at the start of the chain is a header played.
    const Bytes page = Page({Header(4), Eof()});
    const PageGate gate = CheckPageRecords(page.data(), page.size());
    ASSERT_EQ(gate.records.size(), 3u);
    EXPECT_TRUE(gate.records[0].play);
    EXPECT_FALSE(gate.records[1].play);
}

TEST(RecordGate, RestoresReachOnlyStatesThePageSaved) {
    const Bytes save = Record(33);
    auto restore = [](std::int32_t relative) { return Record(34, {static_cast<std::uint32_t>(relative)}); };
    const Bytes page = Page({restore(-1), save, save, restore(-2), restore(-1), save, restore(1), restore(0),
                             restore(-2), restore(-1), restore(INT32_MIN), Eof()});
    const PageGate gate = CheckPageRecords(page.data(), page.size());
    std::string played;
    for (const GatedRecord& r : gate.records) played += r.play ? '1' : '0';
    // header | -1 with nothing saved | save save -2 | -1 with nothing left | save | 1, 0 and -2 with one saved |
    // -1 | INT32_MIN | EOF
    EXPECT_EQ(played,
              "1"
              "0"
              "111"
              "0"
              "1"
              "000"
              "1"
              "0"
              "0");
    EXPECT_EQ(gate.played, 6u);
}

TEST(RecordGate, SavedStatesNestOnlySoDeep) {
    const Bytes save = Record(33);
    auto restore = [](std::int32_t relative) { return Record(34, {static_cast<std::uint32_t>(relative)}); };
    std::vector<Bytes> records(kMaxSavedStates + 3, save);
    // Three saves past the cap: restores of those are not played, one
    // reaching past them is refused, and then the played ones unwind.
    for (const Bytes& r : {restore(-2), restore(-2), restore(-1), restore(-1)}) records.push_back(r);
    records.push_back(save);
    records.push_back(Eof());
    const Bytes page = Page(records);
    const PageGate gate = CheckPageRecords(page.data(), page.size());
    ASSERT_EQ(gate.records.size(), kMaxSavedStates + 10u);
    std::string played;
    for (std::size_t i = kMaxSavedStates; i < gate.records.size(); ++i) played += gate.records[i].play ? '1' : '0';
    // the last played save | 3 saves past the cap | -2 of those | -2 reaching past the last one | -1 of it |
    // -1 of a played one | a save again | EOF
    EXPECT_EQ(played,
              "1"
              "000"
              "0"
              "0"
              "0"
              "1"
              "1"
              "0");
    EXPECT_EQ(gate.played, kMaxSavedStates + 3u);  // with the header
}

TEST(RecordGate, OnlyFontsOfTheTableAreSelectedAndDeleted) {
    const Bytes pen = Record(38, {2, 0, 1, 0, 0});
    const Bytes page = Page({Font(1), Font(2), Record(37, {2}), Record(37, {3}), Record(40, {1}), Record(40, {1}),
                             Record(37, {1}), pen, Record(37, {2}), Font(2), Record(37, {2}), Eof()},
                            3);
    const PageGate gate = CheckPageRecords(page.data(), page.size());
    EXPECT_EQ(gate.handleCount, 3u);
    std::string played;
    for (const GatedRecord& r : gate.records) played += r.play ? '1' : '0';
    // header | fonts 1, 2 | select 2 | select 3 (past the table) | delete 1 | delete 1 again | select 1 (deleted) |
    // a pen replaces font 2 | select 2 (the pen) | font 2 again | select 2 | EOF
    EXPECT_EQ(played,
              "1"
              "11"
              "1"
              "0"
              "1"
              "0"
              "0"
              "0"
              "0"
              "1"
              "1"
              "0");
    // A page without table entries plays no object record at all.
    const Bytes bare = Page({Font(1), Record(37, {1}), Record(37, {kStock | 17}), Eof()}, 0);
    const PageGate none = CheckPageRecords(bare.data(), bare.size());
    ASSERT_EQ(none.records.size(), 5u);
    EXPECT_FALSE(none.records[1].play);
    EXPECT_FALSE(none.records[2].play);
    EXPECT_TRUE(none.records[3].play);
}

}  // namespace

namespace {

// EMR_EXTTEXTOUTW with its string at 76; `options` 0x10 draws glyph indices.
Bytes TextW(const std::u16string& text, std::uint32_t options = 0) {
    std::vector<std::uint32_t> f = {1,  2,       3,
                                    4,  1,       0,
                                    0,  // bounds, graphics mode, scales
                                    10, 20,      static_cast<std::uint32_t>(text.size()),
                                    76, options, 0,
                                    0,  0,       0,
                                    0};  // rectangle, offDx
    for (std::size_t i = 0; i < text.size(); i += 2)
        f.push_back(text[i] | (i + 1 < text.size() ? static_cast<std::uint32_t>(text[i + 1]) << 16 : 0u));
    return Record(kEmrExtTextOutW, f);
}

// EMR_SMALLTEXTOUT of 8-bit characters without a rectangle: its string
// ends before the record's first 56 bytes do.
Bytes SmallText8(const std::string& text) {
    std::vector<std::uint32_t> f = {100, 200, static_cast<std::uint32_t>(text.size()), 0x300, 1, 0, 0};
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t packed = 0;
        for (std::size_t k = 0; k < 4 && i + k < text.size(); ++k)
            packed |= static_cast<std::uint32_t>(static_cast<unsigned char>(text[i + k])) << (8 * k);
        f.push_back(packed);
    }
    return Record(108, f);
}

TEST(PageScan, KeepsThePlayedRecordsAndTheTextsInTheirPlace) {
    const Bytes mapMode = Record(17, {1}), pen = Record(38, {2, 0, 0, 0, 0}), line = Record(54, {5, 5});
    struct Case {
        const char* name;
        Bytes page;
        bool legacy;
        std::vector<std::u16string> units;
        std::vector<TextForm> forms;
        std::vector<std::uint32_t> after;  // played records (header included) before each text
        std::uint32_t played;
        bool broken;
    };
    const Case cases[] = {
        {"to EOF, in order",
         Page({TextW(u"one"), mapMode, line, TextW(u"\x2B\x48", kEtoGlyphIndex), Eof(), TextW(u"late")}),
         false,
         {u"one", u"\x2B\x48"},
         {TextForm::Utf16, TextForm::Glyphs},
         {1, 2},
         2,
         false},
        {"legacy glyphs",
         Page({TextW(u"\x2B\x48", kEtoGlyphIndex), Eof()}),
         true,
         {u"\x2B\x48"},
         {TextForm::Utf16},
         {1},
         1,
         false},
        {"to a break",
         Page({TextW(u"kept"), mapMode, Record(17, {8}, 0), TextW(u"lost"), Eof()}),
         false,
         {u"kept"},
         {TextForm::Utf16},
         {1},
         2,
         true},
        {"a font over a pen is played, a font over a font is not",
         Page({Font(2), Font(2), pen, Font(2), TextW(u"x"), Eof()}),
         false,
         {u"x"},
         {TextForm::Utf16},
         {3},
         3,
         false},
        {"no text", Page({mapMode, Eof()}), false, {}, {}, {}, 2, false},
        {"short 8-bit text",
         Page({SmallText8("ab"), mapMode, SmallText8("cdefgh"), Eof()}),
         false,
         {u"ab", u"cdefgh"},
         {TextForm::Ansi, TextForm::Ansi},
         {1, 2},
         2,
         false},
    };
    for (const Case& c : cases) {
        MemoryPageBytes bytes(c.page.data(), c.page.size());
        PageScan scan;
        ASSERT_EQ(ScanPage(bytes, c.legacy, PageLimits{}, scan), ScanOutcome::Scanned) << c.name;
        ASSERT_EQ(scan.texts.size(), c.units.size()) << c.name;
        for (std::size_t i = 0; i < scan.texts.size(); ++i) {
            EXPECT_EQ(scan.texts[i].text.units, c.units[i]) << c.name;
            EXPECT_EQ(scan.texts[i].text.form, c.forms[i]) << c.name;
            EXPECT_EQ(scan.texts[i].after, c.after[i]) << c.name;
        }
        EXPECT_EQ(scan.playedRecords, c.played) << c.name;
        EXPECT_EQ(scan.broken, c.broken) << c.name;
        EXPECT_EQ(scan.glyphRuns, std::count(c.forms.begin(), c.forms.end(), TextForm::Glyphs) > 0) << c.name;
        // The played records are the page's own bytes, one after another.
        const PageGate gate = CheckPageRecords(c.page.data(), c.page.size());
        Bytes played;
        std::size_t at = 0;
        for (const GatedRecord& r : gate.records) {
            if (r.play) played.insert(played.end(), c.page.begin() + at, c.page.begin() + at + r.size);
            at += r.size;
        }
        EXPECT_EQ(scan.played, played) << c.name;
    }
}

TEST(PageScan, ReadsThePagesRecordsNotItsHeaderSizeAndRefusesWhatIsTooLarge) {
    Bytes page = Page({TextW(u"one"), TextW(u"two"), Eof()});
    page[48] = 88, page[49] = page[50] = page[51] = 0;  // the header claims itself alone
    MemoryPageBytes bytes(page.data(), page.size());
    PageScan scan;
    ASSERT_EQ(ScanPage(bytes, false, PageLimits{}, scan), ScanOutcome::Scanned);
    EXPECT_EQ(scan.texts.size(), 2u);
    EXPECT_FALSE(scan.broken);

    struct Case {
        const char* name;
        Bytes page;
        PageLimits limits;
        ScanOutcome outcome;
    };
    Bytes unsigned_ = Page({Eof()});
    unsigned_[40] = 0;
    const Case cases[] = {
        {"texts within the limit",
         Page({TextW(u"abcd"), TextW(u"efgh"), Eof()}),
         {1000, 2 * (kTextRecordCost + 8)},
         ScanOutcome::Scanned},
        {"texts past it",
         Page({TextW(u"abcd"), TextW(u"efgh"), Eof()}),
         {1000, 2 * (kTextRecordCost + 8) - 1},
         ScanOutcome::TooLarge},
        {"a string far past it", Page({TextW(std::u16string(4000, u'x')), Eof()}), {1000, 100}, ScanOutcome::TooLarge},
        {"played records past it",
         Page({Record(17, {1}), Record(17, {1}), Eof()}),
         {88 + 12, 1000},
         ScanOutcome::TooLarge},
        {"no signature", unsigned_, {}, ScanOutcome::NoHeader},
        {"not a page", Bytes(200, 0), {}, ScanOutcome::NoHeader},
    };
    for (const Case& c : cases) {
        MemoryPageBytes source(c.page.data(), c.page.size());
        EXPECT_EQ(ScanPage(source, false, c.limits, scan), c.outcome) << c.name;
    }
}

}  // namespace
