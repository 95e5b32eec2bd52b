// The job description file as the converter reads and writes it: read whole
// in one piece (job_profile_file.h), and written whole, under a temporary
// name beside it, flushed and moved over it, so that at any moment the old
// file or the new one is there, never a file cut short.
#pragma once

#include "job_profile_file.h"

#include <functional>
#include <string>
#include <string_view>

namespace tlvr {

// Called after each step that leaves something on disk, with the step's
// name: a seam for a test that stops a run there; nothing in the shipped program.
using StepSeam = std::function<void(std::u16string_view step)>;

// Writes `bytes` into `temporary` (beside `path`), flushes it and moves it
// over `path`. A move refused because another process has the file open for
// a moment is tried again for a while; never is the file written in place.
// False with the error logged; the temporary file is then gone.
[[nodiscard]] bool ReplaceFileWhole(const std::u16string& path, const std::u16string& temporary, std::string_view bytes,
                                    const StepSeam& afterStep);

}  // namespace tlvr
