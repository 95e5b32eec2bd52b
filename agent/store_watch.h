// The system's notices of changes to the job stores: an idle agent sleeps
// until a job is stored (or removed), instead of looking at the stores every
// so often. Each watched key has an event of its own, which the main thread
// waits on; a notice is asked for again only for the key that fired, so that
// no key collects requests.
#pragma once

#include "pickup.h"
#include "unique_handle.h"

#include <windows.h>

#include <string>
#include <vector>

namespace tlvr {

class StoreWatch {
public:
    explicit StoreWatch(const AgentIdentity& agent);
    StoreWatch(const StoreWatch&) = delete;
    StoreWatch& operator=(const StoreWatch&) = delete;

    // One event per watched key, in a fixed order.
    [[nodiscard]] const std::vector<HANDLE>& Events() const noexcept { return events_; }
    // The key of Events()[index] changed: its notice is asked for again, and
    // keys made meanwhile (a printer side's first job for this user) are
    // opened and watched.
    void Fired(std::size_t index);

private:
    struct Watch {
        std::u16string path;
        DWORD filter;
        UniqueKey key;
        UniqueKernelHandle event;
    };
    void Arm(Watch& watch);
    std::vector<Watch> watches_;
    std::vector<HANDLE> events_;
};

}  // namespace tlvr
