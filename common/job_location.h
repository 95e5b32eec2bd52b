// Where the files of a job may lie (platform-free).
#pragma once

#include <string_view>

namespace tlvr {

// True when `path` names a file directly in the folder of the job
// description file `jobFile`: the same folder text up to the last backslash
// (ASCII letters compared without case) and a plain file name after it.
// The printer side writes the page files beside the job file; a job file
// that lists a file anywhere else was not made by it, and whoever could
// plant such a list must not get another user's program to read, overwrite
// or delete that file.
[[nodiscard]] bool LiesBesideJobFile(std::u16string_view jobFile, std::u16string_view path) noexcept;

}  // namespace tlvr
