/*
 * Builds layout limits for the printer named by kProductWord from three inputs: the DC's
 * resolution, raised to the highest resolution the driver enumerates; the DC's physical page size;
 * and the paper sizes the driver offers. A null DC starts both the resolution and the page size at
 * zero.
 */
#include "printer_limits.h"

#include "product.h"
#include "wide.h"

#include <string>
#include <vector>

namespace tlvr {
namespace {

std::vector<Size32> OfferedPapers(const std::u16string& printer) {
    // The first call, with no buffer, returns the count of paper sizes; the second fills one POINT
    // for each.
    const int count = ::DeviceCapabilitiesW(W(printer), nullptr, DC_PAPERSIZE, nullptr, nullptr);
    if (count <= 0) return {};
    std::vector<POINT> sizes(static_cast<std::size_t>(count));
    if (::DeviceCapabilitiesW(W(printer), nullptr, DC_PAPERSIZE, reinterpret_cast<wchar_t*>(sizes.data()), nullptr) <=
        0)
        return {};
    std::vector<Size32> papers;
    for (const POINT& size : sizes) papers.push_back({size.x, size.y});
    return papers;
}

// The highest resolution the printer reports (some drivers report none).
void RaiseToOfferedResolutions(const std::u16string& printer, std::int32_t& dpiX, std::int32_t& dpiY) {
    const int count = ::DeviceCapabilitiesW(W(printer), nullptr, DC_ENUMRESOLUTIONS, nullptr, nullptr);
    if (count <= 0) return;
    // Each enumerated resolution is an x and y pair of LONGs, hence twice the count.
    std::vector<LONG> pairs(2 * static_cast<std::size_t>(count));
    if (::DeviceCapabilitiesW(W(printer), nullptr, DC_ENUMRESOLUTIONS, reinterpret_cast<wchar_t*>(pairs.data()),
                              nullptr) <= 0)
        return;
    // The axes rise independently: pairs 600x300 and 300x1200 give 600x1200.
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
        if (pairs[i] > dpiX) dpiX = pairs[i];
        if (pairs[i + 1] > dpiY) dpiY = pairs[i + 1];
    }
}

}  // namespace

LayoutLimits PrinterLayoutLimits(HDC printerDc) {
    const std::u16string printer(kProductWord);
    std::int32_t dpiX = printerDc ? ::GetDeviceCaps(printerDc, LOGPIXELSX) : 0;
    std::int32_t dpiY = printerDc ? ::GetDeviceCaps(printerDc, LOGPIXELSY) : 0;
    // A printer that reports no resolutions keeps the DC's values.
    RaiseToOfferedResolutions(printer, dpiX, dpiY);
    const Size32 page =
        printerDc ? Size32{::GetDeviceCaps(printerDc, PHYSICALWIDTH), ::GetDeviceCaps(printerDc, PHYSICALHEIGHT)}
                  : Size32{};
    return LayoutLimitsForPapers(OfferedPapers(printer), dpiX, dpiY, page);
}

}  // namespace tlvr
