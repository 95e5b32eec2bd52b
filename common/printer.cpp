#include "printer.h"

#include "wide.h"

#include <functional>

namespace tlvr {
namespace {

// Runs `attempt` until it succeeds, fails otherwise than with a sharing
// violation, or the bound is spent. The last error stays that of the last attempt.
bool WhilePrinterBusy(const std::function<bool()>& attempt) {
    const ULONGLONG start = ::GetTickCount64();
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        if (attempt()) return true;
        const DWORD error = ::GetLastError();
        if (error != ERROR_SHARING_VIOLATION || ::GetTickCount64() - start >= kPrinterBusyWaitMs) return false;
        ::Sleep(kPrinterBusyPauseMs);
    }
}

}  // namespace

bool OpenPrinterWaiting(const std::u16string& name, PRINTER_DEFAULTSW* defaults, UniquePrinter& printer) {
    return WhilePrinterBusy([&] {
        HANDLE opened = nullptr;
        if (!::OpenPrinterW(const_cast<wchar_t*>(W(name)), &opened, defaults)) return false;
        printer.reset(opened);
        return true;
    });
}

LONG DocumentPropertiesWaiting(HANDLE printer, const std::u16string& name, DEVMODEW* output, DWORD mode) {
    LONG answer = -1;
    // Asked for the size (mode 0) the answer is the size; otherwise IDOK.
    (void)WhilePrinterBusy([&] {
        answer = ::DocumentPropertiesW(nullptr, printer, const_cast<wchar_t*>(W(name)), output, nullptr, mode);
        return mode == 0 ? answer > 0 : answer == IDOK;
    });
    return answer;
}

UniqueDc CreatePrinterDcWaiting(const std::u16string& name, const DEVMODEW* settings) {
    UniqueDc dc;
    (void)WhilePrinterBusy([&] {
        dc.reset(::CreateDCW(L"WINSPOOL", W(name), nullptr, settings));
        return static_cast<bool>(dc);
    });
    return dc;
}

}  // namespace tlvr
