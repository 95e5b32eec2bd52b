#include "glyph_index.h"

#include <algorithm>

namespace tlvr {
namespace {

// The first block holds the code units of most text; each later one is as
// large as all before it, so that a font asked for everything is asked in
// nine calls.
constexpr std::size_t kFirstBlock = 256;

}  // namespace

void GlyphIndex::FetchNextBlock(const GlyphFetch& fetch) {
    const std::size_t count = std::min<std::size_t>(covered_ == 0 ? kFirstBlock : covered_, kCodeUnits - covered_);
    std::vector<std::uint16_t> glyphs(count, 0);
    fetch(covered_, count, glyphs.data());
    const std::uint16_t highest = *std::max_element(glyphs.begin(), glyphs.end());
    if (highest >= lowest_.size()) {
        lowest_.resize(highest + std::size_t{1}, 0);
        lowest_.shrink_to_fit();
    }
    // Blocks come in order, so the first code unit seen for a glyph is its lowest.
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t& slot = lowest_[glyphs[i]];
        if (slot == 0) slot = covered_ + static_cast<std::uint32_t>(i) + 1;
    }
    covered_ += static_cast<std::uint32_t>(count);
}

std::optional<char16_t> GlyphIndex::Find(std::uint16_t glyph, const GlyphFetch& fetch) {
    for (;;) {
        if (glyph < lowest_.size() && lowest_[glyph] != 0) return static_cast<char16_t>(lowest_[glyph] - 1);
        if (covered_ >= kCodeUnits) return std::nullopt;
        FetchNextBlock(fetch);
    }
}

std::u16string GlyphsToText(std::u16string_view glyphs, GlyphIndex& index, bool temporaryFont,
                            const GlyphFetch& fetch) {
    std::u16string run(glyphs);
    const std::size_t zero = run.find(u'\0');
    if (zero != std::u16string::npos) std::fill(run.begin() + static_cast<std::ptrdiff_t>(zero), run.end(), u'\0');
    for (char16_t& g : run) {
        const std::optional<char16_t> found = index.Find(g, fetch);
        if (found) g = temporaryFont ? static_cast<char16_t>(g + 28) : *found;
    }
    run.resize(std::min(run.size(), run.find(u'\0')));
    return run;
}

std::size_t GlyphIndexCache::Weight(const Entry& entry) noexcept {
    // The list node and the map's entry for it besides what the entry holds.
    constexpr std::size_t kNodes = 96;
    return sizeof(Entry) + kNodes + entry.key.capacity() + entry.index.Bytes();
}

GlyphIndex& GlyphIndexCache::Index(const std::string& fontKey) {
    if (const auto found = byKey_.find(fontKey); found != byKey_.end()) {
        entries_.splice(entries_.begin(), entries_, found->second);
        return entries_.front().index;
    }
    entries_.push_front(Entry{fontKey, GlyphIndex{}, 0});
    byKey_.emplace(entries_.front().key, entries_.begin());
    ++made_;
    entries_.front().bytes = Weight(entries_.front());
    bytes_ += entries_.front().bytes;
    return entries_.front().index;
}

void GlyphIndexCache::Settle() {
    if (entries_.empty()) return;
    Entry& latest = entries_.front();
    bytes_ = bytes_ - latest.bytes + Weight(latest);
    latest.bytes = Weight(latest);
    while (bytes_ > budget_ && entries_.size() > 1) {
        const Entry& oldest = entries_.back();
        byKey_.erase(oldest.key);
        bytes_ -= oldest.bytes;
        entries_.pop_back();
    }
}

}  // namespace tlvr
