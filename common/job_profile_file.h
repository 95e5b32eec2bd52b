// The job description file read whole from the disk into a JobProfile, and
// the platform's code pages for its 8-bit text (Win32 side).
#pragma once

#include "job_profile.h"

#include <string>

namespace tlvr {

// Decoding and encoding of a profile's 8-bit text in the platform's code pages.
[[nodiscard]] const ProfileCodec& PlatformProfileCodec() noexcept;

// Whether a missing file is an error to log (the converter's job file) or
// reads as an empty one (the agent's, as the profile functions read it).
enum class MissingJobFile { Logged, Empty };

// Reads the whole file; false (with the error logged) when it cannot be read.
// A missing file with MissingJobFile::Empty gives an empty profile, unlogged.
[[nodiscard]] bool ReadJobProfile(const std::u16string& path, JobProfile& profile,
                                  MissingJobFile missing = MissingJobFile::Logged);

}  // namespace tlvr
