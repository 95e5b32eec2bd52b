// The printer side as a tool: records text as EMF pages against the printer
// TALVERIN, writes the job description file, stores the job value and sets
// the event. Also installs the printer in a Wine prefix.
#pragma once

#include "submit_text.h"

#include <string>
#include <vector>

namespace tlvr {

// Messages go to `out` (progress) and `err` (failures); both UTF-16.
struct ProducerOutput {
    std::u16string out;
    std::u16string err;
};

// Exit codes of vpsubmit.
enum : int {
    kSubmitOk = 0,
    kSubmitFailed = 1,
    kSubmitUsage = 2,
};

[[nodiscard]] int InstallPrinter(ProducerOutput& output);
[[nodiscard]] int SetKillEvent(ProducerOutput& output);

// Produces one job from text (already decoded, one entry per input) or from
// EMF files, as the options say.
[[nodiscard]] int SubmitJob(const SubmitOptions& options, const std::vector<std::u16string>& texts,
                            ProducerOutput& output);

}  // namespace tlvr
