#include "text_layout.h"

#include <algorithm>

namespace tlvr {
namespace {

// Page coordinates are 32-bit; differences wrap as 32-bit numbers would.
std::int32_t Difference(std::int32_t a, std::int32_t b) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}

std::int32_t Sum(std::int32_t a, std::int32_t b) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// 32-bit signed division rounding toward zero; the one overflowing case
// (INT32_MIN / -1) wraps instead of trapping.
std::int32_t Divide(std::int32_t dividend, std::int32_t divisor) noexcept {
    const std::int64_t q = static_cast<std::int64_t>(dividend) / divisor;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(q)));
}

void AppendLineBreaks(std::u16string& out, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) out.append(u"\r\n");
}

// Line breaks for a vertical distance: the ratio to the run's space height,
// in single precision, rounded up, at least 1 when positive.
std::uint32_t LineBreaksFor(std::int32_t distance, std::int32_t spaceHeight, std::uint32_t limit) {
    if (spaceHeight == 0) {
        // Nothing to measure the distance with: a new line, but no blank lines.
        return distance > 0 ? 1 : 0;
    }
    const float ratio = static_cast<float>(distance) / static_cast<float>(spaceHeight);
    if (!(ratio > 0.0f)) return 0;
    std::uint32_t count = 1;
    // The count is compared in single precision as the ratio is; the limit
    // stops a ratio from broken coordinates.
    while (static_cast<float>(count) < ratio && count < limit) ++count;
    return count;
}

// Columns of a horizontal gap in units of a space width.
std::int32_t Columns(std::int32_t gap, std::int32_t spaceWidth) {
    if (spaceWidth == 0) {
        // An unmeasurable space: a positive gap still separates the runs.
        return gap > 0 ? 1 : 0;
    }
    return Divide(gap, spaceWidth);
}

}  // namespace

std::uint64_t PagePaddingBound(std::uint32_t largestSide, Size32 fixedCell) noexcept {
    // Without a measurable cell, a hundred cells a side.
    if (fixedCell.cx <= 0 || fixedCell.cy <= 0) return 101 * 101;
    const std::uint64_t side = largestSide;
    return (side / static_cast<std::uint64_t>(fixedCell.cx) + 1) *
           (side / static_cast<std::uint64_t>(fixedCell.cy) + 1);
}

bool CompareTextItems(const TextItem& a, const TextItem& b) noexcept {
    if (a.position.y != b.position.y) return a.position.y < b.position.y;
    return a.position.x < b.position.x;
}

bool FixedExtentUsed(const std::vector<TextItem>& items, std::size_t i) noexcept {
    return i + 1 < items.size() && items[i + 1].position.y == items[i].position.y;
}

LayoutLimits LayoutLimitsForPapers(const std::vector<Size32>& papers, std::int32_t dpiX, std::int32_t dpiY,
                                   Size32 pagePixels) {
    const std::int64_t dpi = std::min<std::int64_t>(std::max(dpiX, dpiY), kMaxDeviceSetting);
    std::int64_t largest = std::max(pagePixels.cx, pagePixels.cy);
    if (dpi > 0) {
        for (const Size32& paper : papers) {
            const std::int64_t side = std::min<std::int64_t>(std::max(paper.cx, paper.cy), kMaxDeviceSetting);
            // Tenths of a millimetre to pixels, rounded up: 254 tenths to the inch.
            if (side > 0) largest = std::max(largest, (side * dpi + 253) / 254);
        }
    }
    if (largest <= 0) largest = kFallbackLayoutLimit;
    const std::int64_t bounded = std::min<std::int64_t>(largest, kMaxLayoutLimit);
    return {static_cast<std::uint32_t>(bounded), static_cast<std::int32_t>(bounded)};
}

void AssemblePageText(const std::vector<TextItem>& items, std::int32_t fixedSpaceWidth, bool keepFormatting,
                      const LayoutLimits& limits, std::uint32_t& leftMargin, std::u16string& pageText) {
    for (const TextItem& item : items) {
        const auto x = static_cast<std::uint32_t>(item.position.x);
        if (x <= leftMargin) leftMargin = x;
    }

    if (!keepFormatting) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0) pageText.append(items[i].position.y == items[i - 1].position.y ? u" " : u"\r\n");
            pageText.append(items[i].text);
        }
        return;
    }

    // Padding beyond one separator per run draws on the page's bound.
    std::uint64_t padding = limits.paddingPerPage;
    auto bounded = [&padding](std::uint64_t wanted) {
        if (wanted <= 1) return wanted;
        const std::uint64_t extra = std::min(wanted - 1, padding);
        padding -= extra;
        return 1 + extra;
    };
    const auto margin = static_cast<std::int32_t>(leftMargin);
    std::int32_t previousX = 0, previousY = 0, previousTextWidth = 0, previousFixedWidth = 0;
    bool first = true;
    for (const TextItem& item : items) {
        std::int32_t sourceEnd = margin;
        std::int32_t fixedEnd = margin;
        if (item.position.y == previousY) {
            if (!first) {
                sourceEnd = Sum(previousX, previousTextWidth);
                fixedEnd = Sum(previousX, previousFixedWidth);
            }
        } else {
            AppendLineBreaks(
                pageText, static_cast<std::uint32_t>(bounded(LineBreaksFor(
                              Difference(item.position.y, previousY), item.spaceExtent.cy, limits.lineBreaksPerGap))));
        }

        const std::int32_t fixedColumns =
            fixedSpaceWidth == 0 ? 0 : Divide(Difference(item.position.x, fixedEnd), fixedSpaceWidth);
        const std::int32_t sourceColumns = Columns(Difference(item.position.x, sourceEnd), item.spaceExtent.cx);
        std::int32_t spaces = fixedColumns != 0 ? fixedColumns : (sourceColumns > 0 ? 1 : 0);
        if (spaces > limits.spacesPerGap) spaces = limits.spacesPerGap;
        if (spaces > 0) pageText.append(static_cast<std::size_t>(bounded(static_cast<std::uint64_t>(spaces))), u' ');
        pageText.append(item.text);

        previousX = item.position.x;
        previousY = item.position.y;
        previousTextWidth = item.textExtent.cx;
        previousFixedWidth = item.fixedExtent.cx;
        first = false;
    }
}

}  // namespace tlvr
