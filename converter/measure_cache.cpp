#include "measure_cache.h"

namespace tlvr {
namespace {

// What an entry and a kept text take besides their characters: the nodes of
// the maps that hold them.
constexpr std::size_t kEntryCost = sizeof(FontMeasures) + 96;
constexpr std::size_t kTextCost = sizeof(Size32) + 64;

}  // namespace

FontMeasures* MeasureCache::Entry(const std::string& key) {
    if (const auto found = entries_.find(key); found != entries_.end()) return found->second.get();
    const std::size_t cost = kEntryCost + key.size();
    if (cost > budget_ - bytes_) return nullptr;
    auto entry = std::make_unique<FontMeasures>();
    entry->kept = true;
    bytes_ += cost;
    return entries_.emplace(key, std::move(entry)).first->second.get();
}

void MeasureCache::Keep(FontMeasures& entry, std::u16string text, Size32 size) {
    if (!entry.kept) return;
    const std::size_t cost = kTextCost + text.size() * sizeof(char16_t);
    if (cost > budget_ - bytes_) return;
    if (entry.texts.emplace(std::move(text), size).second) bytes_ += cost;
}

}  // namespace tlvr
