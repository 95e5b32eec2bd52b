#include "stopper.h"

#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // Long enough for an agent to end its processing threads and close its log.
    constexpr unsigned long kAgentWaitMs = 10000;
    try {
        return tlvr::StopAgents(kAgentWaitMs);
    } catch (...) {
        return tlvr::kStopFailed;
    }
}
