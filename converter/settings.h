// The converter's six settings: the user's key, then the machine defaults, value by value.
#pragma once

#include <cstdint>

namespace tlvr {

struct ConversionSettings {
    std::uint32_t emfEnabled = 0;      // "EMF: Enabled": keep the page files
    std::uint32_t txtEnabled = 0;      // "TXT: Enabled": write text files
    std::uint32_t txtSeparate = 0;     // "TXT: Separate": one file per page
    std::uint32_t txtEncoding = 0;     // "TXT: Encoding": 0 ANSI, 1 UTF-16LE, 2 UTF-8, other ANSI with EF BB BF
    std::uint32_t txtWriteBom = 0;     // "TXT: Write BOM"
    std::uint32_t keepFormatting = 1;  // "TXT: Keep formatting": column layout
};

// Reads the settings. On failure it has reported 0xF013 or 0xF014 and
// returns false.
[[nodiscard]] bool ReadConversionSettings(ConversionSettings& settings);

}  // namespace tlvr
