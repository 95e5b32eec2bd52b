// The converter's run over one job: validation, the page loop writing the
// text files, and the clean-up of the page files.
#pragma once

#include <cstdint>
#include <string>

namespace tlvr {

// Runs the converter on its command line; returns the exit code.
[[nodiscard]] int ConverterMain(const std::u16string& commandLine);

// Converts every page of the job into text files as the settings say and
// records them in [TXT]. False at the first failing page (already reported).
[[nodiscard]] bool WriteTextFiles(const std::u16string& jobPath, std::uint32_t pageCount);

}  // namespace tlvr
