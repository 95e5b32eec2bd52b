// What a text measurement costs the first time a font size is used, against
// measuring again in a font already realized. The column layout measures the
// page's text in the page's own fonts, so every font size a job uses is
// realized and measured at least once; this prints the price of that alone,
// with nothing of the converter in the way.
//
//   font_cost.exe [font sizes]
#include "unique_handle.h"

#include <windows.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

double NowUs() {
    LARGE_INTEGER now, frequency;
    ::QueryPerformanceCounter(&now);
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart) * 1e6 / static_cast<double>(frequency.QuadPart);
}

tlvr::UniqueGdiObject MakeFont(const wchar_t* face, int height) {
    LOGFONTW font{};
    font.lfHeight = -height;
    font.lfWeight = FW_NORMAL;
    lstrcpynW(font.lfFaceName, face, LF_FACESIZE);
    return tlvr::UniqueGdiObject(::CreateFontIndirectW(&font));
}

SIZE Measure(HDC dc, const wchar_t* text) {
    SIZE size{};
    (void)::GetTextExtentPoint32W(dc, text, lstrlenW(text), &size);
    return size;
}

}  // namespace

int main(int argc, char** argv) {
    const int sizes = argc > 1 ? std::max(16, std::atoi(argv[1])) : 200;
    tlvr::UniqueDc dc(::CreateCompatibleDC(nullptr));
    if (!dc) {
        std::fprintf(stderr, "no DC\n");
        return 1;
    }
    std::vector<tlvr::UniqueGdiObject> fonts;
    double select = 0, space = 0, fresh = 0, known = 0;
    long long widths = 0;  // used, so that no measurement is left out
    for (int i = 0; i < sizes; ++i) {
        fonts.push_back(MakeFont(i % 2 ? L"Arial" : L"Times New Roman", 20 + i));
        const double t0 = NowUs();
        tlvr::ScopedSelect selected(dc.get(), fonts.back().get());
        const double t1 = NowUs();
        widths += Measure(dc.get(), L" ").cx;
        const double t2 = NowUs();
        widths += Measure(dc.get(), L"The quick brown fox").cx;
        const double t3 = NowUs();
        widths += Measure(dc.get(), L"brown fox, quick").cx;
        const double t4 = NowUs();
        select += t1 - t0;
        space += t2 - t1;
        fresh += t3 - t2;
        known += t4 - t3;
    }
    // Sizes used before: the last few were released just now, the first few
    // long ago (the platform keeps only a few released fonts realized).
    constexpr int kAgain = 8;
    auto selectAgain = [&](int first, double& selectUs, double& measureUs) {
        for (int i = first; i < first + kAgain; ++i) {
            const double t0 = NowUs();
            tlvr::ScopedSelect selected(dc.get(), fonts[static_cast<std::size_t>(i)].get());
            const double t1 = NowUs();
            widths += Measure(dc.get(), L"The quick brown fox").cx;
            selectUs += t1 - t0;
            measureUs += NowUs() - t1;
        }
    };
    double lateSelect = 0, lateMeasure = 0, earlySelect = 0, earlyMeasure = 0;
    selectAgain(std::max(0, sizes - kAgain), lateSelect, lateMeasure);
    selectAgain(0, earlySelect, earlyMeasure);
    const double n = sizes;
    std::printf("%d font sizes, microseconds each (widths %lld)\n", sizes, widths);
    std::printf("a new font size: select                        %7.1f\n", select / n);
    std::printf("  then measure a space (the first measurement) %7.1f\n", space / n);
    std::printf("  then 19 characters, most new to this size    %7.1f\n", fresh / n);
    std::printf("  then 16 characters, none new                 %7.1f\n", known / n);
    std::printf("  new size, select and first measurement       %7.1f\n", (select + space) / n);
    std::printf("a size used just before: select                %7.1f\n", lateSelect / kAgain);
    std::printf("  then 19 characters, none new                 %7.1f\n", lateMeasure / kAgain);
    std::printf("a size used long before: select                %7.1f\n", earlySelect / kAgain);
    std::printf("  then 19 characters, measured before          %7.1f\n", earlyMeasure / kAgain);
    return 0;
}
