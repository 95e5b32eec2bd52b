// The job description file read whole from the disk into a JobProfile, and
// the platform's code pages for its 8-bit text (Win32 side).
#pragma once

#include "job_profile.h"

#include <string>

namespace tlvr {

// Decoding and encoding of a profile's 8-bit text in the platform's code pages.
[[nodiscard]] const ProfileCodec& PlatformProfileCodec() noexcept;

// Reads the whole file; false when it cannot be read, with `error` the
// system's error code and `failure` what failed, for the caller to log or not.
[[nodiscard]] bool LoadJobProfile(const std::u16string& path, JobProfile& profile, unsigned long& error,
                                  const char16_t*& failure);

// Reads the whole file; false (with the error logged) when it cannot be read.
[[nodiscard]] bool ReadJobProfile(const std::u16string& path, JobProfile& profile);

}  // namespace tlvr
