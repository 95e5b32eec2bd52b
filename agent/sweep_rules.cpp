/*
 * Keeps, per value name, the job last seen there and whether it was handed out. Look needs two
 * equal looks before it returns true, and EventCame clears entries that were not yet taken up.
 */
#include "sweep_rules.h"

namespace tlvr {

bool LeftJobWatch::Look(const std::u16string& value, const std::optional<std::u16string>& job) {
    if (!job) {
        seen_.erase(value);
        return false;
    }
    const auto found = seen_.find(value);
    if (found == seen_.end() || found->second.job != *job) {
        seen_[value] = Seen{*job, false};
        return false;
    }
    if (found->second.takenUp) return false;
    found->second.takenUp = true;
    return true;
}

void LeftJobWatch::EventCame(const std::u16string& value) {
    const auto found = seen_.find(value);
    if (found != seen_.end() && !found->second.takenUp) seen_.erase(found);
}

}  // namespace tlvr
