// The processing thread: one job from pickup to delivery.
#pragma once

#include <windows.h>

namespace tlvr {

// Start parameter 0: a user job (print event); 1: a shared job.
DWORD WINAPI ProcessingThreadProc(void* startParameter);

}  // namespace tlvr
