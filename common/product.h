// The product word: printer name, required device name of a job, and the
// filler of every registry, event, message and window-class name.
#pragma once

#include <string_view>

namespace tlvr {

inline constexpr std::u16string_view kProductWord = u"TALVERIN";

}  // namespace tlvr
