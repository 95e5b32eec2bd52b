// The processing thread: one job from pickup to delivery.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tlvr {

// Start parameter 0: a user job (print event); 1: a shared job.
DWORD WINAPI ProcessingThreadProc(void* startParameter);

// Run once when the agent starts: takes up every job of this user that an
// agent which has ended left in flight, finishing or reporting each, then any
// job left in the user's job value or the shared one.
DWORD WINAPI RecoveryThreadProc(void* unused);

// The job values a thread of the event `startParameter` takes jobs from.
[[nodiscard]] std::vector<std::u16string> JobValueNames(std::uintptr_t startParameter);
// Every job value this agent may take, with the job it holds (nothing when it
// is missing or unreadable): one opening of the key.
[[nodiscard]] std::vector<std::pair<std::u16string, std::optional<std::u16string>>> LookAtJobValues();

// A job that a printer side stored without setting the event.
struct LeftJob {
    std::u16string valueName;
    std::u16string jobFile;
};
// Takes up the job (a LeftJob made with new; the thread deletes it) with the
// checks of a fresh pickup, if the value still holds it; ends quietly if not.
DWORD WINAPI SweepThreadProc(void* leftJob);

}  // namespace tlvr
