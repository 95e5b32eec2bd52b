// The locks around the job values. A value holds one job at a time, so its
// writers (printer sides) must not store over each other, and its takers
// (agents' processing threads) must not remove a job another one took.
//
// Each value has the lock of its own readers and writers:
// - a user's own value: "Global\TALVERIN_job_handover_<user>", which only that
//   user, the local system, LocalService, NetworkService and the
//   administrators may open, so no other user can hold up that user's jobs;
// - the values every agent may take ("Shared", "SYSTEM", legacy "Print Job"):
//   the old machine-wide "Global\TALVERIN_job_handover" (legacy mode: without
//   Global\), which every user may take; agents wait for it only briefly.
// Printer sides store a shared value under "Global\TALVERIN_job_store" as
// well, which only the printer side's accounts may open, so that no user can
// make a printer side's store wait.
#pragma once

#include "unique_handle.h"

#include <string>

namespace tlvr {

// "Global\TALVERIN_job_handover"; in legacy mode without the Global\ prefix.
[[nodiscard]] std::u16string HandoverMutexName(bool legacyMode);
// "Global\TALVERIN_job_handover_<user>": the lock of that user's own value.
[[nodiscard]] std::u16string UserHandoverMutexName(const std::u16string& userName);
// "Global\TALVERIN_job_store": printer-side writers of the shared values.
[[nodiscard]] std::u16string StoreMutexName();

// Opens (creating it on first use) the lock of a user's own value. An
// existing lock whose owner is neither that user nor a printer-side account
// (another user made it first to hold it) is not used: the result is empty.
[[nodiscard]] UniqueKernelHandle OpenUserHandoverMutex(const std::u16string& userName);

// Owns one of the locks for a scope.
class HandoverLock {
public:
    enum class Kind { Shared, User, Store };
    // Shared: the old machine-wide lock. User: the lock of `userName`'s value.
    // Store: the printer sides' lock of the shared values. Waits at most
    // timeoutMs.
    HandoverLock(Kind kind, bool legacyMode, const std::u16string& userName, DWORD timeoutMs);
    ~HandoverLock();
    HandoverLock(const HandoverLock&) = delete;
    HandoverLock& operator=(const HandoverLock&) = delete;

    [[nodiscard]] bool held() const noexcept { return held_; }
    // The previous owner ended while it held the lock. The job value itself is
    // never half-written (each registry call is whole), so the lock is simply
    // taken over; callers log it.
    [[nodiscard]] bool abandoned() const noexcept { return abandoned_; }
    // Why the lock is not held: WAIT_TIMEOUT, or the error of the open or wait
    // (ERROR_ACCESS_DENIED also for a lock made by an untrusted owner).
    [[nodiscard]] DWORD error() const noexcept { return error_; }

private:
    UniqueKernelHandle mutex_;
    bool held_ = false;
    bool abandoned_ = false;
    DWORD error_ = 0;
};

}  // namespace tlvr
