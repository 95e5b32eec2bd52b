// Platform-free rules of the converter's job handling: the job path on the
// command line, text file names and the byte-order marks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The first page whose text file would replace a file the job still needs:
// any page file of the job (its own too, as for a page named *.txt), a file
// named in `kept` (the job file itself) or, with one text file per page, the
// text file of an earlier page (x.e01 and x.e02 both give x.txt). With one
// file per job only page 0's text name counts.
// Names are compared as the file system compares them for ASCII: without
// regard to case, with '/' as '\', without the dots and blanks that end a
// name; callers that know more of the platform's rules (other letters' case,
// short forms, relative parts) resolve the names first. Names shorter than 8
// characters are left out: the page loop refuses them on their own.
[[nodiscard]] std::optional<std::size_t> FirstTextNameClash(const std::vector<std::u16string>& pageNames,
                                                            bool oneFilePerPage,
                                                            const std::vector<std::u16string>& kept = {});
// The same with the text names given (textNames[i] is page i's, resolved as
// the page names are).
[[nodiscard]] std::optional<std::size_t> FirstTextNameClash(const std::vector<std::u16string>& pageNames,
                                                            const std::vector<std::u16string>& textNames,
                                                            bool oneFilePerPage,
                                                            const std::vector<std::u16string>& kept = {});

// The mark written ahead of the text for an encoding (empty: none).
[[nodiscard]] std::string_view ByteOrderMark(std::uint32_t encoding, bool writeBom) noexcept;

}  // namespace tlvr
