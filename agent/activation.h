// Bringing another process's window to the foreground.
#pragma once

#include <windows.h>

namespace tlvr {

// Lowers the foreground lock time-out for the moment of the switch and puts
// it back. Overlapping activations of several threads are serialised, so
// none of them saves another's temporary 0 as the user's value.
BOOL ActivateWindow(HWND window);

// EnumWindows callback: activates the first window of the process whose
// identifier is `processId` and stops there.
BOOL CALLBACK ActivateFirstWindowOfProcess(HWND window, LPARAM processId);

}  // namespace tlvr
