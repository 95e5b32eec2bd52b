/*
 * Opens the printer named by kProductWord with administer rights through a SpoolerApi table, so
 * that tests can swap in their own calls. It enumerates up to kMaxJobsLookedAt jobs at level 1
 * with a size query followed by a fetch, and deletes those whose status carries the printed bit. A
 * local guard closes the handle through the same table.
 */
#include "spooler.h"

#include "product.h"
#include "wide.h"

#include <string>
#include <vector>

namespace tlvr {

const SpoolerApi& RealSpooler() noexcept {
    static const SpoolerApi api{&::OpenPrinterW, &::EnumJobsW, &::SetJobW, &::ClosePrinter};
    return api;
}

void CleanUpPrintedJobs(const SpoolerApi& api) {
    std::u16string printerName(kProductWord);
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ACCESS_ADMINISTER};
    HANDLE printer = nullptr;
    // An open that fails or yields no handle ends the clean-up silently.
    if (!api.openPrinter(const_cast<wchar_t*>(W(printerName)), &printer, &defaults) || !printer) return;
    // Closed through the same table of calls, on every way out.
    struct PrinterCloser {
        const SpoolerApi& api;
        HANDLE printer;
        ~PrinterCloser() { api.closePrinter(printer); }
    } closer{api, printer};

    DWORD needed = 0;
    DWORD returned = 0;
    (void)api.enumJobs(printer, 0, kMaxJobsLookedAt, 1, nullptr, 0, &needed, &returned);
    if (needed > 0) {
        // DWORD-sized elements keep the JOB_INFO_1W records aligned.
        std::vector<DWORD> buffer((needed + sizeof(DWORD) - 1) / sizeof(DWORD));
        if (api.enumJobs(printer, 0, kMaxJobsLookedAt, 1, reinterpret_cast<BYTE*>(buffer.data()), needed, &needed,
                         &returned)) {
            const auto* jobs = reinterpret_cast<const JOB_INFO_1W*>(buffer.data());
            // Reads stop at the whole records the buffer holds, whatever returned claims.
            const DWORD fit = static_cast<DWORD>(buffer.size() * sizeof(DWORD) / sizeof(JOB_INFO_1W));
            for (DWORD i = 0; i < returned && i < fit && i < kMaxJobsLookedAt; ++i) {
                if (jobs[i].Status & JOB_STATUS_PRINTED)
                    (void)api.setJob(printer, jobs[i].JobId, 0, nullptr, JOB_CONTROL_DELETE);
            }
        }
    }
}

}  // namespace tlvr
