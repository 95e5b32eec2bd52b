#include "store_watch.h"

#include "job_store.h"
#include "log.h"
#include "program.h"
#include "text.h"
#include "wide.h"

namespace tlvr {

StoreWatch::StoreWatch(const AgentIdentity& agent) {
    constexpr DWORD kValues = REG_NOTIFY_CHANGE_LAST_SET;
    constexpr DWORD kKeys = REG_NOTIFY_CHANGE_NAME;
    // The old place's values and the jobs key's coming; the jobs key's
    // subkeys coming (a user's key is made with the user's first job); the
    // values of the user's own and of the shared store.
    watches_.push_back({SettingsKeyPath(), kValues | kKeys, {}, {}});
    if (!agent.legacyMode) {
        watches_.push_back({JobStoreKeyPath(), kKeys, {}, {}});
        watches_.push_back({UserJobKeyPath(agent.userName), kValues, {}, {}});
        watches_.push_back({SharedJobKeyPath(), kValues, {}, {}});
    }
    for (Watch& watch : watches_) {
        watch.event.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
        events_.push_back(watch.event.get());
        Arm(watch);
    }
}

void StoreWatch::Arm(Watch& watch) {
    if (!watch.event) return;
    if (!watch.key && ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, W(watch.path), 0, KEY_NOTIFY | KEY_QUERY_VALUE,
                                      watch.key.put()) != ERROR_SUCCESS) {
        watch.key.reset();
        return;  // not there yet: the key above it says when it comes
    }
    const LONG result = ::RegNotifyChangeKeyValue(watch.key.get(), FALSE, watch.filter, watch.event.get(), TRUE);
    if (result != ERROR_SUCCESS) {
        // A key removed (and perhaps made again) is opened anew at the next notice.
        LogLine(FormatLine(u"Changes of HKLM\\%s cannot be watched (error %d).",
                           {watch.path, static_cast<long long>(result)}));
        watch.key.reset();
    }
}

void StoreWatch::Fired(std::size_t index) {
    if (index < watches_.size()) Arm(watches_[index]);
    for (Watch& watch : watches_) {
        if (!watch.key) Arm(watch);
    }
}

}  // namespace tlvr
