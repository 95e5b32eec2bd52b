// The job description file as the printer side writes it: an INI file
// reached through the platform's private-profile functions, opened anew for
// every access. Readers take it whole in one look (job_profile_file.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tlvr {

// An integer value (0 when missing).
[[nodiscard]] std::uint32_t ReadJobInt(const std::u16string& jobFile, std::u16string_view section,
                                       std::u16string_view key);
// Creates the section and key where missing, replaces an existing value.
void WriteJobString(const std::u16string& jobFile, std::u16string_view section, std::u16string_view key,
                    std::u16string_view value);
// Puts every earlier write into the file.
void FlushJobFiles();

}  // namespace tlvr
