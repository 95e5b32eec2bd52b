// The column layout's bounds for the pages of this printer.
#pragma once

#include "text_layout.h"

#include <windows.h>

namespace tlvr {

// From the largest paper the printer TALVERIN offers, at the highest
// resolution it reports or the printer context has (asked once per job: the
// printer driver answers slowly).
[[nodiscard]] LayoutLimits PrinterLayoutLimits(HDC printerDc);

}  // namespace tlvr
