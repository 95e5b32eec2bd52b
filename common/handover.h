// The lock of the old place's job values. Printer sides that store one job
// at a time in a value of HKLM\Software\TALVERIN take
// "Global\TALVERIN_job_handover" (in legacy mode without Global\) around
// their look at the value and their store, so that two of them never store
// over each other. Every user may take it. Agents do not: a job is claimed
// through its record (agent/pickup.h), never through a lock.
#pragma once

#include "unique_handle.h"

#include <optional>
#include <string>

namespace tlvr {

// "Global\TALVERIN_job_handover"; in legacy mode without the Global\ prefix.
[[nodiscard]] std::u16string HandoverMutexName(bool legacyMode);

// Owns the lock for a scope.
class HandoverLock {
public:
    // Waits at most timeoutMs.
    HandoverLock(bool legacyMode, DWORD timeoutMs);
    ~HandoverLock();
    HandoverLock(const HandoverLock&) = delete;
    HandoverLock& operator=(const HandoverLock&) = delete;

    [[nodiscard]] bool held() const noexcept { return hold_ && hold_->held(); }
    // Why the lock is not held: WAIT_TIMEOUT, or the error of the open or wait.
    [[nodiscard]] DWORD error() const noexcept { return hold_ ? hold_->error() : error_; }

private:
    UniqueKernelHandle mutex_;
    std::optional<MutexHold> hold_;
    DWORD error_ = 0;
};

}  // namespace tlvr
