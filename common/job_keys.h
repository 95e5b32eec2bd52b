// Key names of the job description file (platform-free).
#pragma once

#include "text.h"

#include <cstdint>
#include <string>

namespace tlvr {

// "File%d": the key of page (or text file) i.
[[nodiscard]] inline std::u16string FileKeyName(std::uint32_t index) {
    return FormatText(u"File%d", {static_cast<long long>(index)});
}

}  // namespace tlvr
