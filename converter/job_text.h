// Platform-free rules of the converter's job handling: the job path on the
// command line, text file names and the byte-order marks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tlvr {

// Everything after the program's name and the blanks that follow it, kept
// character for character (quotes and trailing blanks included). The name is
// the first word; a blank inside double quotes does not end it, and every
// character up to U+0020 counts as a blank.
[[nodiscard]] std::u16string JobPathFromCommandLine(std::u16string_view commandLine);

// The longest job path the converter takes.
inline constexpr std::size_t kMaxJobPathChars = 259;

// The page's name with its last three characters replaced by "txt".
[[nodiscard]] std::u16string TextFileName(std::u16string_view pageName);

// The mark written ahead of the text for an encoding (empty: none).
[[nodiscard]] std::string_view ByteOrderMark(std::uint32_t encoding, bool writeBom) noexcept;

}  // namespace tlvr
