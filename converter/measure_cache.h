// What fonts measure at the scales of a job's device context, kept for the
// job within a budget of bytes (platform-free): measuring a text the first
// time is the dearest thing a page costs, and the pages of a job repeat
// their fonts and texts.
#pragma once

#include "text_layout.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace tlvr {

// What one font measures at one scale of the device context.
struct FontMeasures {
    std::optional<Size32> wideSpace, ansiSpace, wideEmpty, ansiEmpty, glyphsEmpty;
    std::unordered_map<std::u16string, Size32> texts;  // the text form's tag, then the units
    bool kept = false;                                 // in a job's cache (texts are kept only there)
};

class MeasureCache {
public:
    explicit MeasureCache(std::size_t budgetBytes) noexcept : budget_(budgetBytes) {}

    // The measures kept under the key (everything besides the text that a
    // measurement depends on), new where there is room; nothing where the
    // cache is full: those fonts are measured anew.
    [[nodiscard]] FontMeasures* Entry(const std::string& key);
    // The size of a text, kept where the entry is kept and there is room.
    void Keep(FontMeasures& entry, std::u16string text, Size32 size);

    [[nodiscard]] std::size_t Bytes() const noexcept { return bytes_; }
    [[nodiscard]] std::size_t Entries() const noexcept { return entries_.size(); }

private:
    std::size_t budget_;
    std::size_t bytes_ = 0;
    std::unordered_map<std::string, std::unique_ptr<FontMeasures>> entries_;
};

}  // namespace tlvr
