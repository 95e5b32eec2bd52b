#include "stopper.h"

#include <windows.h>

#include <cwchar>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
    // Long enough for an agent to end its processing threads and close its log.
    constexpr unsigned long kAgentWaitMs = 10000;
    try {
        if (std::wcscmp(commandLine, L"--make-stores") == 0) return tlvr::MakeJobStores();
        if (std::wcscmp(commandLine, L"--remove-stores") == 0) return tlvr::RemoveJobStores();
        return tlvr::StopAgents(kAgentWaitMs);
    } catch (...) {
        return tlvr::kStopFailed;
    }
}
