// Removal of printed jobs from the spooler queue of the printer TALVERIN.
#pragma once

#include <windows.h>
#include <winspool.h>

namespace tlvr {

// The spooler calls the clean-up makes; tests put recording stand-ins here.
struct SpoolerApi {
    decltype(&::OpenPrinterW) openPrinter;
    decltype(&::EnumJobsW) enumJobs;
    decltype(&::SetJobW) setJob;
    decltype(&::ClosePrinter) closePrinter;
};
[[nodiscard]] const SpoolerApi& RealSpooler() noexcept;

// The queue is looked at from its first job, at most this many.
inline constexpr DWORD kMaxJobsLookedAt = 256;

// Deletes every job whose status carries the printed bit. A printer that
// cannot be opened or enumerated is left alone; nothing is reported.
void CleanUpPrintedJobs(const SpoolerApi& api = RealSpooler());

}  // namespace tlvr
