#include "emf_text.h"

#include <gtest/gtest.h>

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
    b.U32(10).U32(20).U32(count).U32(offString).U32(options);              // EmrText
    b.U32(0).U32(0).U32(0).U32(0).U32(0);                                  // rectangle, offDx
    if (type == kEmrExtTextOutA) b.Bytes(narrow); else b.Units(wide);
    return b.Done();
}

std::vector<std::uint8_t> SmallTextOut(std::uint32_t count, std::uint32_t options, const std::u16string& wide,
                                       const std::string& narrow) {
    RecordBuilder b;
    b.U32(kEmrSmallTextOut).U32(0).U32(-7).U32(33).U32(count).U32(options).U32(1).U32(0).U32(0);
    if (!(options & kEtoNoRect)) b.U32(100).U32(200).U32(300).U32(400);
    if (options & kEtoSmallChars) b.Bytes(narrow); else b.Units(wide);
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
        {"small, no rect, 8-bit", SmallTextOut(3, kEtoNoRect | kEtoSmallChars, {}, "abc"), false, TextForm::Ansi, -7, 33,
         u"abc"},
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
    EXPECT_FALSE(DecodeTextRecord(r.data(), 4, false));                     // shorter than a header
    EXPECT_FALSE(DecodeTextRecord(r.data(), r.size() - 4, false));          // size field beyond the bytes
    std::vector<std::uint8_t> odd = r;
    odd[4] = static_cast<std::uint8_t>(odd[4] - 2);                        // not a multiple of 4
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

TEST(DecodeTextRecord, RandomBytesStayInBounds) {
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
        const std::optional<TextRecord> t = DecodeTextRecord(exact.get(), bytes.size(), random() % 2);
        if (t) {
            EXPECT_LE(t->units.size(), bytes.size());
        }
    }
}

TEST(GlyphLookup, LowestCodeUnitWinsAndUnmatchedGlyphsStay) {
    GlyphTable table(kGlyphTableSize, 0);
    table[u' '] = 3;
    table[0x00A0] = 3;
    table[u'A'] = 36;
    table[u'B'] = 37;
    const ReverseGlyphIndex index(table);
    const std::u16string glyphs = {3, 36, 37, 999};
    EXPECT_EQ(GlyphsToText(glyphs, index, false), u" AB\u03E7");
    // A temporary font: matched glyphs are shifted by 28 (37 is 'A'), others stay.
    EXPECT_EQ(GlyphsToText(glyphs, index, true), std::u16string({31, 64, 65, 999}));
}

TEST(GlyphLookup, TextEndsAtTheFirstZeroGlyph) {
    GlyphTable table(kGlyphTableSize, 5);  // glyph 0 belongs to no code unit
    table[u'x'] = 9;
    const ReverseGlyphIndex index(table);
    EXPECT_EQ(GlyphsToText(std::u16string({9, 0, 9}), index, false), u"x");
    // The positions after the cut hold glyph 0 and are looked up like any
    // other: a font that maps U+0000 to glyph 0 ends the text there ...
    table[0] = 0;
    EXPECT_EQ(GlyphsToText(std::u16string({9, 0, 9}), ReverseGlyphIndex(table), false), u"x");
    // ... one whose glyph 0 first belongs to 'A' fills them with 'A', and a
    // temporary font turns them into 28 (both as the search of the table gives).
    table[0] = 5;
    table[0x41] = 0;
    const ReverseGlyphIndex withZero(table);
    EXPECT_EQ(GlyphsToText(std::u16string({9, 0, 9}), withZero, false), u"xAA");
    EXPECT_EQ(GlyphsToText(std::u16string({9, 0, 9}), withZero, true), std::u16string({37, 28, 28}));
}

TEST(GlyphLookup, IndexGivesTheAnswersOfTheSearch) {
    std::mt19937 random(99);
    for (int round = 0; round < 4; ++round) {
        GlyphTable table(kGlyphTableSize);
        // Few distinct glyphs, so that many code units share one.
        for (auto& g : table) g = static_cast<std::uint16_t>(random() % 700);
        const ReverseGlyphIndex index(table);
        std::u16string glyphs(300, 0);
        for (auto& g : glyphs) g = static_cast<char16_t>(random() % 800);
        for (bool temporary : {false, true})
            EXPECT_EQ(GlyphsToText(glyphs, index, temporary), GlyphsToTextBySearch(glyphs, table, temporary));
    }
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
