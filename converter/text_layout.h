// Lays a page's captured runs of text out as lines of plain text
// (platform-free).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tlvr {

struct Point32 {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

struct Size32 {
    std::int32_t cx = 0;
    std::int32_t cy = 0;
};

// One run of text captured from a page.
struct TextItem {
    Point32 position;        // as the record that drew it stores it
    std::u16string text;     // the captured characters
    Size32 textExtent;       // the text in the font of the moment
    Size32 spaceExtent;      // one space in that font
    Size32 fixedExtent;      // the text in the fixed-pitch measuring font
};

// Top to bottom, then left to right (signed comparisons).
[[nodiscard]] bool CompareTextItems(const TextItem& a, const TextItem& b) noexcept;

// The left margin of a converter run: starts at 0xFFFFFFFF and is only ever
// lowered, by every page, to the smallest x seen (x taken as unsigned).
inline constexpr std::uint32_t kNoLeftMargin = 0xFFFFFFFFu;

// The most line breaks written for one vertical gap. A real page never needs
// more (a 4-point font on a 1 m tall page at 1200 dpi is about 700 lines); a
// gap that seems to need more comes from broken measurements or coordinates,
// and the cap keeps such a page's output bounded.
inline constexpr std::uint32_t kMaxLineBreaksPerGap = 1000;

// Likewise the most blanks written before one run: a real line is a few
// hundred columns wide at most.
inline constexpr std::int32_t kMaxSpacesPerGap = 1000;

// Appends the lines of the sorted items to pageText. keepFormatting selects
// the column layout (blanks and blank lines reproduce the page) over the
// plain one (one blank between runs of a line, one line break between lines).
void AssemblePageText(const std::vector<TextItem>& sortedItems, std::int32_t fixedSpaceWidth, bool keepFormatting,
                      std::uint32_t& leftMargin, std::u16string& pageText);

}  // namespace tlvr
