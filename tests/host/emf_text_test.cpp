#include "emf_text.h"
#include "glyph_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>

using namespace tlvr;

namespace {

struct RecordBuilder {
    std::vector<std::uint8_t> bytes;
    RecordBuilder& U32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    RecordBuilder& Bytes(const std::string& s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    RecordBuilder& Units(const std::u16string& s) {
        for (char16_t c : s) {
            bytes.push_back(static_cast<std::uint8_t>(c));
            bytes.push_back(static_cast<std::uint8_t>(c >> 8));
        }
        return *this;
    }
    // Pads to a multiple of 4 and writes the size field.
    std::vector<std::uint8_t> Done() {
        while (bytes.size() % 4) bytes.push_back(0);
        const auto size = static_cast<std::uint32_t>(bytes.size());
        for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
        return bytes;
    }
};

// EMR_EXTTEXTOUTA/W: bounds (1,2,3,4), reference (10,20), the string at 76.
std::vector<std::uint8_t> ExtTextOut(std::uint32_t type, std::uint32_t count, std::uint32_t options,
                                     const std::u16string& wide, const std::string& narrow = {},
                                     std::uint32_t offString = 76) {
    RecordBuilder b;
    b.U32(type).U32(0).U32(1).U32(2).U32(3).U32(4).U32(1).U32(0).U32(0);  // bounds, mode, scales
    b.U32(10).U32(20).U32(count).U32(offString).U32(options);             // EmrText
    b.U32(0).U32(0).U32(0).U32(0).U32(0);                                 // rectangle, offDx
    if (type == kEmrExtTextOutA) b.Bytes(narrow);
    else b.Units(wide);
    return b.Done();
}

std::vector<std::uint8_t> SmallTextOut(std::uint32_t count, std::uint32_t options, const std::u16string& wide,
                                       const std::string& narrow) {
    RecordBuilder b;
    b.U32(kEmrSmallTextOut).U32(0).U32(-7).U32(33).U32(count).U32(options).U32(1).U32(0).U32(0);
    if (!(options & kEtoNoRect)) b.U32(100).U32(200).U32(300).U32(400);
    if (options & kEtoSmallChars) b.Bytes(narrow);
    else b.Units(wide);
    return b.Done();
}

std::optional<TextRecord> Decode(const std::vector<std::uint8_t>& r, bool legacy = false) {
    return DecodeTextRecord(r.data(), r.size(), legacy);
}

}  // namespace

TEST(DecodeTextRecord, EachRecordKind) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> record;
        bool legacy;
        TextForm form;
        std::int32_t x, y;
        std::u16string units;
    };
    const Case cases[] = {
        {"A: reference point", ExtTextOut(kEmrExtTextOutA, 5, 0, {}, "Hello"), false, TextForm::Ansi, 10, 20, u"Hello"},
        {"W: top left of bounds", ExtTextOut(kEmrExtTextOutW, 2, 0, u"Hi"), false, TextForm::Utf16, 1, 2, u"Hi"},
        {"W glyphs: reference point", ExtTextOut(kEmrExtTextOutW, 2, kEtoGlyphIndex, u"\x2B\x48"), false,
         TextForm::Glyphs, 10, 20, u"\x2B\x48"},
        {"W glyphs in legacy mode: code units at bounds", ExtTextOut(kEmrExtTextOutW, 2, kEtoGlyphIndex, u"\x2B\x48"),
         true, TextForm::Utf16, 1, 2, u"\x2B\x48"},
        {"small, no rect, 8-bit", SmallTextOut(3, kEtoNoRect | kEtoSmallChars, {}, "abc"), false, TextForm::Ansi, -7,
         33, u"abc"},
        {"small, rect, 8-bit at 52", SmallTextOut(3, kEtoSmallChars, {}, "xyz"), false, TextForm::Ansi, -7, 33, u"xyz"},
        {"small, no rect, UTF-16", SmallTextOut(2, kEtoNoRect, u"\u00E9\u20AC", {}), false, TextForm::Utf16, -7, 33,
         u"\u00E9\u20AC"},
        {"small, rect, UTF-16 at 52", SmallTextOut(1, 0, u"Q", {}), false, TextForm::Utf16, -7, 33, u"Q"},
        {"count 0", ExtTextOut(kEmrExtTextOutW, 0, 0, u"ignored"), false, TextForm::Utf16, 1, 2, u""},
    };
    for (const Case& c : cases) {
        const std::optional<TextRecord> t = Decode(c.record, c.legacy);
        ASSERT_TRUE(t) << c.name;
        EXPECT_EQ(t->form, c.form) << c.name;
        EXPECT_EQ(t->x, c.x) << c.name;
        EXPECT_EQ(t->y, c.y) << c.name;
        EXPECT_EQ(t->units, c.units) << c.name;
    }
}

TEST(DecodeTextRecord, BrokenRecordsNeverReadPastTheirEnd) {
    // Count past the end: cut at the record's end (padding included).
    std::optional<TextRecord> t = Decode(ExtTextOut(kEmrExtTextOutA, 1000, 0, {}, "abcdef"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->units, std::u16string(u"abcdef\0\0", 8));
    t = Decode(ExtTextOut(kEmrExtTextOutW, 0xFFFFFFFF, 0, u"abc"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->units, std::u16string(u"abc\0", 4));
    // The string's offset past the end, or pointing into the header.
    t = Decode(ExtTextOut(kEmrExtTextOutW, 4, 0, u"abcd", {}, 0xFFFFFFF0));
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->units.empty());
    t = Decode(ExtTextOut(kEmrExtTextOutA, 4, 0, {}, "abcd", 0));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->units, std::u16string(u"S\0\0\0", 4));  // the type field, 83, read as text
    // An 8-bit small text whose count runs off the end.
    t = Decode(SmallTextOut(50, kEtoNoRect | kEtoSmallChars, {}, "ab"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->units, std::u16string(u"ab\0\0", 4));

    // Unsound sizes: refused.
    std::vector<std::uint8_t> r = ExtTextOut(kEmrExtTextOutW, 2, 0, u"ok");
    EXPECT_FALSE(DecodeTextRecord(r.data(), 4, false));             // shorter than a header
    EXPECT_FALSE(DecodeTextRecord(r.data(), r.size() - 4, false));  // size field beyond the bytes
    std::vector<std::uint8_t> odd = r;
    odd[4] = static_cast<std::uint8_t>(odd[4] - 2);  // not a multiple of 4
    EXPECT_FALSE(Decode(odd));
    std::vector<std::uint8_t> zero = r;
    std::memset(zero.data() + 4, 0, 4);
    EXPECT_FALSE(Decode(zero));
    // Too short for its fixed fields.
    RecordBuilder shortText;
    shortText.U32(kEmrExtTextOutW).U32(0).U32(1).U32(2);
    EXPECT_FALSE(Decode(shortText.Done()));
    RecordBuilder other;
    other.U32(14).U32(0).U32(0);
    EXPECT_FALSE(Decode(other.Done()));
}

TEST(DecodeTextRecord, RandomBytesStayInBoundsAndTheirReachGivesTheSameText) {
    std::mt19937 random(1234);
    for (int i = 0; i < 20000; ++i) {
        std::vector<std::uint8_t> bytes(8 + random() % 120);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        const std::uint32_t types[] = {kEmrExtTextOutA, kEmrExtTextOutW, kEmrSmallTextOut};
        bytes[0] = static_cast<std::uint8_t>(types[random() % 3]);
        bytes[1] = bytes[2] = bytes[3] = 0;
        // Mostly sound size fields, so that the decoders themselves run.
        if (random() % 4 != 0) {
            const std::uint32_t size = static_cast<std::uint32_t>(bytes.size() & ~std::size_t{3});
            std::memcpy(bytes.data() + 4, &size, 4);
        }
        // A separate allocation of the exact size lets the sanitizer see any overread.
        std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[bytes.size()]);
        std::memcpy(exact.get(), bytes.data(), bytes.size());
        const bool legacy = random() % 2;
        const std::optional<TextRecord> t = DecodeTextRecord(exact.get(), bytes.size(), legacy);
        if (t) {
            EXPECT_LE(t->units.size(), bytes.size());
        }
        // Only the bytes up to the record's reach, in an allocation of
        // their own, give the same text.
        const std::uint32_t declared =
            exact[4] | exact[5] << 8 | exact[6] << 16 | static_cast<std::uint32_t>(exact[7]) << 24;
        if (declared < 8 || declared % 4 != 0 || declared > bytes.size()) continue;
        const std::size_t reach = TextRecordReach(exact.get(), std::min<std::size_t>(declared, 56));
        ASSERT_LE(reach, declared);
        std::unique_ptr<std::uint8_t[]> head(new std::uint8_t[reach]);
        std::memcpy(head.get(), exact.get(), reach);
        const std::optional<TextRecord> fromHead = DecodeTextRecordHead(head.get(), reach, legacy);
        ASSERT_EQ(fromHead.has_value(), t.has_value());
        if (t) {
            EXPECT_EQ(fromHead->units, t->units);
            EXPECT_EQ(fromHead->form, t->form);
            EXPECT_EQ(fromHead->x, t->x);
            EXPECT_EQ(fromHead->y, t->y);
        }
    }
}

namespace {

using GlyphTable = std::vector<std::uint16_t>;

// The font of a glyph table, asked as the converter asks the platform; the
// code units it was asked for are counted.
struct TableFont {
    GlyphTable table = GlyphTable(kCodeUnits, 0);
    std::size_t asked = 0;
    GlyphFetch Fetch() {
        return [this](std::uint32_t first, std::size_t count, std::uint16_t* glyphs) {
            asked += count;
            std::copy_n(table.begin() + first, count, glyphs);
        };
    }
};

std::u16string Text(TableFont& font, std::u16string_view glyphs, bool temporary) {
    GlyphIndex index;
    return GlyphsToText(glyphs, index, temporary, font.Fetch());
}

// The reference: every position searched for in the whole table from U+0000 up.
std::u16string BySearch(std::u16string_view glyphs, const GlyphTable& table, bool temporary) {
    std::u16string run(glyphs);
    const std::size_t zero = run.find(u'\0');
    if (zero != std::u16string::npos) std::fill(run.begin() + static_cast<std::ptrdiff_t>(zero), run.end(), u'\0');
    for (char16_t& g : run) {
        const auto found = std::find(table.begin(), table.end(), g);
        if (found != table.end())
            g = temporary ? static_cast<char16_t>(g + 28) : static_cast<char16_t>(found - table.begin());
    }
    return std::u16string(UpToZero(run));
}

}  // namespace

TEST(GlyphLookup, LowestCodeUnitWinsAndUnmatchedGlyphsStay) {
    TableFont font;
    font.table[u' '] = 3;
    font.table[0x00A0] = 3;
    font.table[u'A'] = 36;
    font.table[u'B'] = 37;
    const std::u16string glyphs = {3, 36, 37, 999};
    EXPECT_EQ(Text(font, glyphs, false), u" AB\u03E7");
    // A temporary font: matched glyphs are shifted by 28 (37 is 'A'), others stay.
    EXPECT_EQ(Text(font, glyphs, true), std::u16string({31, 64, 65, 999}));
}

TEST(GlyphLookup, TextEndsAtTheFirstZeroGlyph) {
    TableFont font;
    std::fill(font.table.begin(), font.table.end(), 5);  // glyph 0 belongs to no code unit
    font.table[u'x'] = 9;
    EXPECT_EQ(Text(font, std::u16string({9, 0, 9}), false), u"x");
    // The positions after the cut hold glyph 0 and are looked up like any
    // other: a font that maps U+0000 to glyph 0 ends the text there ...
    font.table[0] = 0;
    EXPECT_EQ(Text(font, std::u16string({9, 0, 9}), false), u"x");
    // ... one whose glyph 0 first belongs to 'A' fills them with 'A', and a
    // temporary font turns them into 28 (both as the search of the table gives).
    font.table[0] = 5;
    font.table[0x41] = 0;
    EXPECT_EQ(Text(font, std::u16string({9, 0, 9}), false), u"xAA");
    EXPECT_EQ(Text(font, std::u16string({9, 0, 9}), true), std::u16string({37, 28, 28}));
}

TEST(GlyphLookup, IndexGivesTheAnswersOfTheSearch) {
    std::mt19937 random(99);
    for (int round = 0; round < 4; ++round) {
        TableFont font;
        // Few distinct glyphs, so that many code units share one.
        for (auto& g : font.table) g = static_cast<std::uint16_t>(random() % 700);
        std::u16string glyphs(300, 0);
        for (auto& g : glyphs) g = static_cast<char16_t>(random() % 800);
        for (bool temporary : {false, true})
            EXPECT_EQ(Text(font, glyphs, temporary), BySearch(glyphs, font.table, temporary));
    }
}

TEST(GlyphLookup, TheFontIsAskedOnlyAsFarAsTheGlyphsNeed) {
    TableFont font;
    for (std::size_t c = 0; c < kCodeUnits; ++c) font.table[c] = static_cast<std::uint16_t>(c % 5000 + 1);
    GlyphIndex index;
    // Latin letters: the first block.
    EXPECT_EQ(GlyphsToText(std::u16string({'a' + 1, 'Z' + 1}), index, false, font.Fetch()), u"aZ");
    EXPECT_EQ(font.asked, 256u);
    // A glyph first seen at U+0F00: up to the block that holds it, each block once.
    EXPECT_EQ(GlyphsToText(std::u16string({0x0F01}), index, false, font.Fetch()), u"\u0F00");
    EXPECT_EQ(index.Covered(), 4096u);
    EXPECT_EQ(font.asked, 4096u);
    // A glyph no code unit maps to: everything, once.
    EXPECT_EQ(GlyphsToText(std::u16string({6000, 6000}), index, false, font.Fetch()), std::u16string({6000, 6000}));
    EXPECT_EQ(font.asked, kCodeUnits);
    EXPECT_LE(index.Bytes(), 5001 * sizeof(std::uint32_t));
}

TEST(GlyphIndexCache, KeepsIndexesByFontWithinItsBudget) {
    TableFont font;
    for (std::size_t c = 0; c < kCodeUnits; ++c) font.table[c] = static_cast<std::uint16_t>(c);
    auto use = [&](GlyphIndexCache& cache, const std::string& key, char16_t glyph) {
        GlyphIndex& index = cache.Index(key);
        const std::u16string text = GlyphsToText(std::u16string(1, glyph), index, false, font.Fetch());
        cache.Settle();
        return text;
    };
    GlyphIndexCache cache(std::size_t{1} << 20);
    EXPECT_EQ(use(cache, "Arial 10", u'a'), u"a");
    EXPECT_EQ(use(cache, "Arial 10", u'b'), u"b");
    EXPECT_EQ(cache.Made(), 1u);
    EXPECT_EQ(font.asked, 256u);  // the second run found its glyph in the first one's block
    EXPECT_EQ(use(cache, "Tahoma 10", u'a'), u"a");
    EXPECT_EQ(cache.Made(), 2u);

    // Whole indexes of 256 KiB each: the budget holds three; the one used
    // longest ago goes, and is made again when it is needed again.
    GlyphIndexCache small(std::size_t{800} << 10);
    for (const char* key : {"a", "b", "c", "d"}) EXPECT_EQ(use(small, key, 0xFFFF), u"\uFFFF");
    EXPECT_LE(small.Bytes(), std::size_t{800} << 10);
    EXPECT_EQ(small.Count(), 3u);
    EXPECT_EQ(use(small, "b", 0xFFFF), u"\uFFFF");
    EXPECT_EQ(small.Made(), 4u);
    EXPECT_EQ(use(small, "a", 0xFFFF), u"\uFFFF");
    EXPECT_EQ(small.Made(), 5u);
}

TEST(TemporaryFontName, SuffixWithoutRegardToCase) {
    EXPECT_TRUE(IsTemporaryFontName(u"Font.tmp"));
    EXPECT_TRUE(IsTemporaryFontName(u"FONT.TMP"));
    EXPECT_TRUE(IsTemporaryFontName(u".tmp"));
    EXPECT_FALSE(IsTemporaryFontName(u"tmp"));
    EXPECT_FALSE(IsTemporaryFontName(u"Font.tmpx"));
    EXPECT_FALSE(IsTemporaryFontName(u"Font_tmp"));
    EXPECT_FALSE(IsTemporaryFontName(u"Font.t\u00CDp"));
}
