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

// The bytes of a text record that decoding it reads: its fixed fields and its
// string, never past the record's own size. `head` holds at least the first
// min(record size, 56) bytes of a record whose size field is sound.
[[nodiscard]] std::size_t TextRecordReach(const std::uint8_t* head, std::size_t headSize) noexcept;

// Decodes a record of which only the first `available` bytes are at hand:
// at least its reach (above), and its size field sound. A string is still
// cut at the record's end as DecodeTextRecord cuts it.
[[nodiscard]] std::optional<TextRecord> DecodeTextRecordHead(const std::uint8_t* record, std::size_t available,
                                                             bool legacyMode);

// The units up to the first zero.
[[nodiscard]] std::u16string_view UpToZero(std::u16string_view units) noexcept;

// A face name ending in ".tmp" (ASCII letters compared without case).
[[nodiscard]] bool IsTemporaryFontName(std::u16string_view faceName) noexcept;

}  // namespace tlvr
