#include "activation.h"

#include <mutex>

namespace tlvr {
namespace {

std::mutex g_activationMutex;

bool AllowsSetForeground() {
    // The extended record first; the basic one where that is refused.
    OSVERSIONINFOEXW extended{};
    extended.dwOSVersionInfoSize = sizeof extended;
#if defined(_MSC_VER)
#pragma warning(suppress : 4996)
#endif
    if (!::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&extended))) {
        OSVERSIONINFOW basic{};
        basic.dwOSVersionInfoSize = sizeof basic;
#if defined(_MSC_VER)
#pragma warning(suppress : 4996)
#endif
        if (!::GetVersionExW(&basic)) return false;
        extended.dwMajorVersion = basic.dwMajorVersion;
        extended.dwMinorVersion = basic.dwMinorVersion;
    }
    return extended.dwMajorVersion > 4 || (extended.dwMajorVersion == 4 && extended.dwMinorVersion == 90);
}

// Stores the foreground lock time-out in the user profile and announces it.
// The announcement is posted, not sent: SPIF_SENDCHANGE sends it to every
// top-level window and waits for each, and under Wine that left one handle of
// the calling thread open per activation whenever a window of a client that
// was ending took part (measured with the load test: one handle per job in
// command-line mode, none without the sent announcement).
void SetForegroundLockTimeout(DWORD timeout) {
    (void)::SystemParametersInfoW(SPI_SETFOREGROUNDLOCKTIMEOUT, 0,
                                  reinterpret_cast<void*>(static_cast<ULONG_PTR>(timeout)), SPIF_UPDATEINIFILE);
    (void)::SendNotifyMessageW(HWND_BROADCAST, WM_SETTINGCHANGE, SPI_SETFOREGROUNDLOCKTIMEOUT, 0);
}

bool OtherThreadsWindow(HWND window) { return ::GetWindowThreadProcessId(window, nullptr) != ::GetCurrentThreadId(); }

}  // namespace

BOOL ActivateWindow(HWND window) {
    std::lock_guard<std::mutex> lock(g_activationMutex);
    DWORD savedTimeout = 0;
    bool lowered = false;
    if (OtherThreadsWindow(window)) {
        (void)::SystemParametersInfoW(SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &savedTimeout, 0);
        lowered = true;
        SetForegroundLockTimeout(0);
        if (AllowsSetForeground()) (void)::AllowSetForegroundWindow(ASFW_ANY);
        BYTE keys[256];
        if (::GetKeyboardState(keys) && !(keys[VK_MENU] & 0x80)) {
            // A tap of Alt gives this process the right to switch the foreground.
            ::keybd_event(VK_MENU, 0, KEYEVENTF_EXTENDEDKEY, 0);
            ::keybd_event(VK_MENU, 0, KEYEVENTF_EXTENDEDKEY | KEYEVENTF_KEYUP, 0);
        }
    }
    const BOOL result = ::SetForegroundWindow(window);
    // Put back only what was lowered: a window of this thread that is
    // destroyed meanwhile must not turn an unread value into the user's.
    if (lowered && OtherThreadsWindow(window)) {
        SetForegroundLockTimeout(savedTimeout);
    }
    return result;
}

BOOL CALLBACK ActivateFirstWindowOfProcess(HWND window, LPARAM processId) {
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    if (owner != 0 && owner == static_cast<DWORD>(processId)) {
        (void)ActivateWindow(window);
        return FALSE;
    }
    return TRUE;
}

}  // namespace tlvr
