// The lock around the job value: the printer side holds it while it stores a
// job, an agent's processing thread while it reads and removes one, so that
// a job is neither overwritten before it was taken nor removed by a thread
// that read another one. Printer sides that never take it still work as
// before; they just get none of this.
#pragma once

#include "unique_handle.h"

#include <string>

namespace tlvr {

// "Global\TALVERIN_job_handover"; in legacy mode without the Global\ prefix,
// as the event names there.
[[nodiscard]] std::u16string HandoverMutexName(bool legacyMode);

// Owns the machine-wide hand-over mutex for a scope. The mutex is created on
// first use, so that every session's agent and the printer side (whatever
// account it runs under) may wait on and release it.
class HandoverLock {
public:
    // Waits at most timeoutMs for the lock.
    HandoverLock(bool legacyMode, DWORD timeoutMs);
    ~HandoverLock();
    HandoverLock(const HandoverLock&) = delete;
    HandoverLock& operator=(const HandoverLock&) = delete;

    [[nodiscard]] bool held() const noexcept { return held_; }
    // The previous owner ended while it held the lock. The job value itself is
    // never half-written (each registry call is whole), so the lock is simply
    // taken over; callers log it.
    [[nodiscard]] bool abandoned() const noexcept { return abandoned_; }
    // Why the lock is not held: WAIT_TIMEOUT, or the error of the open or wait.
    [[nodiscard]] DWORD error() const noexcept { return error_; }

private:
    UniqueKernelHandle mutex_;
    bool held_ = false;
    bool abandoned_ = false;
    DWORD error_ = 0;
};

}  // namespace tlvr
