#include "agent.h"

#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    try {
        return tlvr::RunAgent();
    } catch (...) {
        // Only memory exhaustion can throw here; the agent ends as on every path.
        return 0;
    }
}
