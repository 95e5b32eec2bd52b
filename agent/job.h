// The processing thread: one job from pickup to delivery.
#pragma once

#include <windows.h>

namespace tlvr {

// Start parameter 0: a user job (print event); 1: a shared job.
DWORD WINAPI ProcessingThreadProc(void* startParameter);

// Run once when the agent starts: takes up every job of this user that an
// agent which has ended left in flight, finishing or reporting each, then any
// job left in the user's job value or the shared one.
DWORD WINAPI RecoveryThreadProc(void* unused);

}  // namespace tlvr
