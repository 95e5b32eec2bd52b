/*
 * Installs the TALVERIN printer through vpsubmit at most once per process and can delete it again
 * through the spooler.
 */
#include "harness/printer.h"

#include "harness/processes.h"
#include "unique_handle.h"

#include <windows.h>

namespace harness {

void InstallPrinter() {
    // A function-local static runs the install only on the first call, and its exit code is not
    // checked.
    static const bool installed = Run(Quoted(BinPath(L"vpsubmit.exe")) + L" --install") == 0;
    (void)installed;
}

bool DeletePrinterTalverin() {
    tlvr::UniquePrinter printer;
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ALL_ACCESS};
    // False when the printer cannot be opened with full access.
    if (!::OpenPrinterW(const_cast<wchar_t*>(L"TALVERIN"), printer.put(), &defaults)) return false;
    return ::DeletePrinter(printer.get()) != FALSE;
}

}  // namespace harness
