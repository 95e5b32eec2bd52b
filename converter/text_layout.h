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
    Point32 position;     // as the record that drew it stores it
    std::u16string text;  // the captured characters
    Size32 textExtent;    // the text in the font of the moment
    Size32 spaceExtent;   // one space in that font
    Size32 fixedExtent;   // the text in the fixed-pitch measuring font
};

// Top to bottom, then left to right (signed comparisons).
[[nodiscard]] bool CompareTextItems(const TextItem& a, const TextItem& b) noexcept;

// The left margin of a converter run: starts at 0xFFFFFFFF and is only ever
// lowered, by every page, to the smallest x seen (x taken as unsigned).
inline constexpr std::uint32_t kNoLeftMargin = 0xFFFFFFFFu;

// Bounds of the column layout against broken measurements or coordinates:
// the most line breaks written for one vertical gap and the most blanks
// written before one run. A real page never needs more line breaks than it
// is tall in device pixels (a line is at least one pixel high), nor more
// blanks before a run than it is wide (a blank of the fixed font is wider
// than a pixel); so the bounds are the largest page dimension in pixels.
struct LayoutLimits {
    std::uint32_t lineBreaksPerGap = 0;
    std::int32_t spacesPerGap = 0;
    // The blanks and line breaks one page may write beyond one separator per
    // run: as many as its paper holds characters in the fixed font. Gaps
    // within the paper never need more; a page of thousands of runs spread
    // far apart would otherwise fill a file far larger than the page itself.
    std::uint64_t paddingPerPage = UINT64_MAX;
};

// The padding bound for a paper whose longer side is `largestSide` pixels,
// in the fixed font of the given cell (a blank's width and height): its
// characters in either orientation.
[[nodiscard]] std::uint64_t PagePaddingBound(std::uint32_t largestSide, Size32 fixedCell) noexcept;

// When the printer reports nothing usable: the largest paper a printer's
// device settings can describe (3276.7 mm, a signed 16-bit number of tenths
// of a millimetre) at 600 dpi.
inline constexpr std::uint32_t kFallbackLayoutLimit = 77403;

// Device settings carry paper sizes and resolutions as signed 16-bit numbers;
// larger reports are taken at that range's end, so that no report can make
// the bounds larger than the largest paper at the highest resolution there.
inline constexpr std::int32_t kMaxDeviceSetting = 32767;
inline constexpr std::uint32_t kMaxLayoutLimit =
    static_cast<std::uint32_t>((std::int64_t{kMaxDeviceSetting} * kMaxDeviceSetting + 253) / 254);

// The limits for pages of the given papers (sizes in tenths of a
// millimetre, as the printer reports them; either orientation) printed at
// the given resolution in dots per inch, never below what a page of the
// given size in pixels needs (the printer context's own page). Without any
// usable size the fallback above applies.
[[nodiscard]] LayoutLimits LayoutLimitsForPapers(const std::vector<Size32>& papers, std::int32_t dpiX,
                                                 std::int32_t dpiY, Size32 pagePixels);

// Whether the column layout reads the fixed-font extent of sorted item i: only
// a run followed on the same line is measured against its end.
[[nodiscard]] bool FixedExtentUsed(const std::vector<TextItem>& sortedItems, std::size_t i) noexcept;

// Appends the lines of the sorted items to pageText. keepFormatting selects
// the column layout (blanks and blank lines reproduce the page) over the
// plain one (one blank between runs of a line, one line break between lines).
void AssemblePageText(const std::vector<TextItem>& sortedItems, std::int32_t fixedSpaceWidth, bool keepFormatting,
                      const LayoutLimits& limits, std::uint32_t& leftMargin, std::u16string& pageText);

}  // namespace tlvr
