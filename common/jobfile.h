// The job description file: an INI file reached only through the platform's
// private-profile functions, opened anew for every access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tlvr {

// Capacities in UTF-16 units, terminator included: a longer value is cut.
inline constexpr std::size_t kJobValueCapacity = 260;
inline constexpr std::size_t kPreprocessingResultCapacity = 256;

// A string value ("" when the file, section or key is missing).
[[nodiscard]] std::u16string ReadJobString(const std::u16string& jobFile, std::u16string_view section,
                                           std::u16string_view key, std::size_t capacity = kJobValueCapacity);
// An integer value (0 when missing).
[[nodiscard]] std::uint32_t ReadJobInt(const std::u16string& jobFile, std::u16string_view section,
                                       std::u16string_view key);
// Creates the section and key where missing, replaces an existing value.
void WriteJobString(const std::u16string& jobFile, std::u16string_view section, std::u16string_view key,
                    std::u16string_view value);
// Removes a section with all its keys.
void DeleteJobSection(const std::u16string& jobFile, std::u16string_view section);
// One past the highest index n for which the section has a key File<n>
// (0 when it has none). A "Count" beyond it names nothing, so loops over a
// garbage count need not ask for every number up to it.
[[nodiscard]] std::uint32_t ListedFileKeysEnd(const std::u16string& jobFile, std::u16string_view section);

// Puts every earlier write into the file.
void FlushJobFiles();

}  // namespace tlvr
