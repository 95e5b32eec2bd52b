// Opening the printer, reading its settings and making its device context,
// waiting a moment while the printer driver holds its description file.
#pragma once

#include "unique_handle.h"

#include <windows.h>
#include <winspool.h>

#include <string>

namespace tlvr {

// The driver opens the printer's description file without sharing while it
// loads it, so another process loading the printer at that moment fails with
// a sharing violation. Such a failure is tried again every
// kPrinterBusyPauseMs for at most kPrinterBusyWaitMs; any other failure, or
// one that lasts longer, is the caller's to report. The bound is for many
// sessions printing at once (a hundred producers of a burst under Wine took
// more than 2 s to get their turns).
inline constexpr DWORD kPrinterBusyWaitMs = 30000;
inline constexpr DWORD kPrinterBusyPauseMs = 20;

// OpenPrinterW; false with the last error of the last attempt.
[[nodiscard]] bool OpenPrinterWaiting(const std::u16string& name, PRINTER_DEFAULTSW* defaults, UniquePrinter& printer);

// DocumentPropertiesW without a window or an input record.
[[nodiscard]] LONG DocumentPropertiesWaiting(HANDLE printer, const std::u16string& name, DEVMODEW* output, DWORD mode);

// CreateDCW for driver "WINSPOOL", no output port; none on failure.
[[nodiscard]] UniqueDc CreatePrinterDcWaiting(const std::u16string& name, const DEVMODEW* settings);

}  // namespace tlvr
