// Decoding of the text-drawing EMF records and the reverse glyph lookup
// (platform-free). Every read is bounds-checked against the record's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tlvr {

inline constexpr std::uint32_t kEmrExtTextOutA = 83;
inline constexpr std::uint32_t kEmrExtTextOutW = 84;
inline constexpr std::uint32_t kEmrSmallTextOut = 108;

inline constexpr std::uint32_t kEtoGlyphIndex = 0x10;
inline constexpr std::uint32_t kEtoNoRect = 0x100;
inline constexpr std::uint32_t kEtoSmallChars = 0x200;

enum class TextForm {
    Ansi,    // 8-bit characters in the ANSI code page
    Utf16,   // UTF-16 code units
    Glyphs,  // 16-bit glyph indices of the current font
};

// What a text record draws. `units` holds the record's characters (one
// byte or one 16-bit unit per entry), at most the record's count and never
// reaching past the record's end.
struct TextRecord {
    TextForm form = TextForm::Utf16;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::u16string units;
};

// Decodes one record (`size` bytes from its type field on). Returns nothing
// for records that draw no captured text, and for records whose own size
// field is below 8, not a multiple of 4, or beyond `size`. A string that would reach past the
// record's end is cut there. In legacy mode glyph indices count as UTF-16.
[[nodiscard]] std::optional<TextRecord> DecodeTextRecord(const std::uint8_t* record, std::size_t size, bool legacyMode);

// The units up to the first zero.
[[nodiscard]] std::u16string_view UpToZero(std::u16string_view units) noexcept;

// A face name ending in ".tmp" (ASCII letters compared without case).
[[nodiscard]] bool IsTemporaryFontName(std::u16string_view faceName) noexcept;

// A font's glyph table: entry c is the glyph of UTF-16 code unit c.
using GlyphTable = std::vector<std::uint16_t>;
inline constexpr std::size_t kGlyphTableSize = 65536;

// For every glyph, the lowest code unit that maps to it: the answer of a
// search of the table from 0x0000 upwards, built once per table.
class ReverseGlyphIndex {
public:
    explicit ReverseGlyphIndex(const GlyphTable& table);
    // The lowest code unit of glyph g, or nothing when no code unit maps to it.
    [[nodiscard]] std::optional<char16_t> Find(std::uint16_t glyph) const noexcept;

private:
    std::vector<std::uint32_t> first_;  // kNotFound or the code unit
};

// Turns a run of glyph indices back into characters: the run is cut at its
// first zero glyph (later positions hold 0), every position becomes the
// lowest code unit of its glyph (for a temporary font the glyph plus 28),
// unmatched glyphs stay as they are, and the text ends at its first zero.
[[nodiscard]] std::u16string GlyphsToText(std::u16string_view glyphs, const ReverseGlyphIndex& index, bool temporaryFont);

// The same by a linear search of the table for every glyph; kept as the
// reference the index is checked and measured against.
[[nodiscard]] std::u16string GlyphsToTextBySearch(std::u16string_view glyphs, const GlyphTable& table, bool temporaryFont);

}  // namespace tlvr
