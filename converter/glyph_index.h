// Glyph-index runs turned back into characters (platform-free): for each
// font, the lowest code unit that the font maps to each glyph, learned from
// the font's glyph numbers of the code units from U+0000 up, block by block,
// only as far as the glyphs asked for need; and a cache of those indexes for
// a job, bounded by the bytes they take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tlvr {

// Code units 0x0000 to 0xFFFF.
inline constexpr std::size_t kCodeUnits = 65536;

// Writes the font's glyph numbers of `count` code units, from `first` on, into
// `glyphs` (0 for each where the font cannot be asked).
using GlyphFetch = std::function<void(std::uint32_t first, std::size_t count, std::uint16_t* glyphs)>;

class GlyphIndex {
public:
    // The lowest code unit of the glyph, or nothing when no code unit maps to
    // it; fetches the blocks of code units that the answer needs.
    [[nodiscard]] std::optional<char16_t> Find(std::uint16_t glyph, const GlyphFetch& fetch);
    // Code units whose glyphs are known (from 0 up).
    [[nodiscard]] std::uint32_t Covered() const noexcept { return covered_; }
    [[nodiscard]] std::size_t Bytes() const noexcept { return lowest_.capacity() * sizeof(std::uint32_t); }

private:
    void FetchNextBlock(const GlyphFetch& fetch);

    std::vector<std::uint32_t> lowest_;  // by glyph: 0 not seen yet, else the code unit + 1
    std::uint32_t covered_ = 0;
};

// Turns a run of glyph indices back into characters: the run is cut at its
// first zero glyph (later positions hold 0), every position becomes the
// lowest code unit of its glyph (for a temporary font the glyph plus 28),
// unmatched glyphs stay as they are, and the text ends at its first zero.
[[nodiscard]] std::u16string GlyphsToText(std::u16string_view glyphs, GlyphIndex& index, bool temporaryFont,
                                          const GlyphFetch& fetch);

// The glyph indexes of a job's fonts, each under a key that tells its font
// apart from every other (its whole description, never a handle the
// platform may hand out again). Those not used for longest go when the
// indexes would take more than the budget.
class GlyphIndexCache {
public:
    explicit GlyphIndexCache(std::size_t budgetBytes) noexcept : budget_(budgetBytes) {}

    // The font's index, new where none is kept. Valid until the next call.
    [[nodiscard]] GlyphIndex& Index(const std::string& fontKey);
    // Counts the growth of the index last handed out and lets older ones go
    // where the budget asks for it.
    void Settle();

    [[nodiscard]] std::size_t Bytes() const noexcept { return bytes_; }
    [[nodiscard]] std::size_t Count() const noexcept { return entries_.size(); }
    [[nodiscard]] std::uint64_t Made() const noexcept { return made_; }

private:
    struct Entry {
        std::string key;
        GlyphIndex index;
        std::size_t bytes = 0;  // as last counted
    };
    [[nodiscard]] static std::size_t Weight(const Entry& entry) noexcept;

    std::size_t budget_;
    std::size_t bytes_ = 0;
    std::uint64_t made_ = 0;
    std::list<Entry> entries_;  // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> byKey_;
};

}  // namespace tlvr
