// Pages made to hurt the converter, each with a page that should give the
// same text (the hostile records taken out, or cut to what is played): for
// the gate tests and for the benchmark's time and memory a hostile page.
#pragma once

#include "harness/emf.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace hostile {

struct HostilePage {
    const char* name;
    harness::RawEmf page;
    // A page that gives the same text; none where only the bound is checked.
    std::optional<harness::RawEmf> same;
};

inline std::uint32_t Float(float f) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

inline std::vector<std::uint8_t> Record(std::uint32_t type, std::initializer_list<std::uint32_t> fields) {
    harness::RecordBytes r;
    r.U32(type).U32(0);
    for (std::uint32_t f : fields) r.U32(f);
    return r.Done();
}

// EMR_EXTCREATEFONTINDIRECTW: a font of the given face and height into `index`.
inline std::vector<std::uint8_t> Font(std::uint32_t index, std::int32_t height, const std::u16string& face = u"Arial") {
    harness::RecordBytes r;
    r.U32(EMR_EXTCREATEFONTINDIRECTW).U32(0).U32(index);
    r.U32(static_cast<std::uint32_t>(height)).U32(0).U32(0).U32(0).U32(FW_NORMAL).U32(0).U32(0);
    r.Text16(face.substr(0, 31) + std::u16string(32 - std::min<std::size_t>(face.size(), 31), u'\0'));
    return r.Done();
}

inline std::vector<std::uint8_t> Text(std::int32_t y, const std::u16string& text) {
    return harness::ExtTextOutRecord(true, 100, y, 100, y, 0, text);
}

// A run of glyph indices of the font of the moment.
inline std::vector<std::uint8_t> Glyphs(std::int32_t y, const std::u16string& glyphs) {
    return harness::ExtTextOutRecord(true, 100, y, 100, y, ETO_GLYPH_INDEX, glyphs);
}

inline harness::RawEmf Emf(const std::vector<std::vector<std::uint8_t>>& records, std::uint16_t handles = 4) {
    harness::RawEmf emf;
    emf.Handles(handles);
    for (const auto& r : records) emf.Add(r);
    return emf;
}

inline std::vector<HostilePage> HostilePages() {
    const auto alpha = Text(100, u"Alpha"), bravo = Text(300, u"Bravo");
    const auto aniso = Record(EMR_SETMAPMODE, {MM_ANISOTROPIC});
    const auto window = Record(EMR_SETWINDOWEXTEX, {100, 100});
    const auto viewport = Record(EMR_SETVIEWPORTEXTEX, {300, 300});
    const auto times1e18 = Record(EMR_MODIFYWORLDTRANSFORM, {Float(1e18f), 0, 0, Float(1e18f), 0, 0, MWT_LEFTMULTIPLY});
    std::vector<HostilePage> pages;
    pages.push_back(
        {"world transform with NaN",
         Emf({Record(EMR_SETWORLDTRANSFORM, {Float(std::numeric_limits<float>::quiet_NaN()), 0, 0, Float(1), 0, 0}),
              alpha, bravo}),
         Emf({alpha, bravo})});
    pages.push_back({"world transform with Inf",
                     Emf({Record(EMR_SETWORLDTRANSFORM,
                                 {Float(1), 0, 0, Float(1), Float(std::numeric_limits<float>::infinity()), 0}),
                          alpha, bravo}),
                     Emf({alpha, bravo})});
    pages.push_back({"zero window extent", Emf({aniso, Record(EMR_SETWINDOWEXTEX, {0, 0}), alpha, bravo}),
                     Emf({aniso, alpha, bravo})});
    pages.push_back({"window extent scaled to zero",
                     Emf({aniso, window, viewport, Record(EMR_SCALEWINDOWEXTEX, {1, 1000, 1, 1000}), alpha, bravo}),
                     Emf({aniso, window, viewport, alpha, bravo})});
    // Each multiplication alone is sound; the second overflows single precision.
    pages.push_back({"world transforms whose product overflows", Emf({times1e18, times1e18, times1e18, alpha, bravo}),
                     Emf({times1e18, alpha, bravo})});
    {
        // 70,000 fonts made into one entry of the object table: the platform
        // would keep every one of them.
        std::vector<std::vector<std::uint8_t>> records{Font(1, -100)};
        for (int i = 0; i < 70000; ++i) records.push_back(Font(1, -101 - i % 50));
        records.push_back(Record(EMR_SELECTOBJECT, {1}));
        records.push_back(alpha);
        records.push_back(bravo);
        pages.push_back({"70,000 fonts made into one entry", Emf(records),
                         Emf({Font(1, -100), Record(EMR_SELECTOBJECT, {1}), alpha, bravo})});
    }
    {
        std::vector<std::vector<std::uint8_t>> records(1000000, Record(EMR_SAVEDC, {}));
        records.push_back(alpha);
        records.push_back(bravo);
        pages.push_back({"1,000,000 nested saved states", Emf(records), Emf({alpha, bravo})});
    }
    {
        // One-letter runs far apart: every gap alone fits the paper.
        std::vector<std::vector<std::uint8_t>> records;
        for (int i = 0; i < 20000; ++i)
            records.push_back(harness::ExtTextOutRecord(true, (i % 100) * 6000, (i / 100) * 6000, (i % 100) * 6000,
                                                        (i / 100) * 6000, 0, u"x"));
        pages.push_back({"20,000 one-letter runs far apart", Emf(records), std::nullopt});
    }
    return pages;
}

// Pages of many fonts, each font of its own height and used for a glyph run:
// one after another in one entry of the object table, or each in an entry
// of its own and all kept to the page's end. Whatever a converter keeps for
// a font must not grow with their number.
inline harness::RawEmf ManyFontsPage(int fonts, bool entryEach) {
    std::vector<std::vector<std::uint8_t>> records;
    const auto stockFont = Record(EMR_SELECTOBJECT, {0x80000000u | SYSTEM_FONT});
    for (int i = 0; i < fonts; ++i) {
        const std::uint32_t entry = entryEach ? static_cast<std::uint32_t>(i + 1) : 1;
        records.push_back(Font(entry, -50 - i));
        records.push_back(Record(EMR_SELECTOBJECT, {entry}));
        records.push_back(Glyphs(100 + 10 * i, u"\x0024\x0025\x0026"));
        if (!entryEach) {
            records.push_back(stockFont);
            records.push_back(Record(EMR_DELETEOBJECT, {entry}));
        }
    }
    return Emf(records, static_cast<std::uint16_t>(entryEach ? fonts + 1 : 2));
}

// A page of `fonts` Tahoma fonts of as many heights, made one after another in
// one entry of the object table, each with a glyph run of `text(f)` (Tahoma
// numbers its glyphs the same at every height): a font a run, as printing
// programs make them.
template <typename Text>
harness::RawEmf TahomaRunsPage(int fonts, Text text) {
    tlvr::UniqueDc dc(::CreateCompatibleDC(nullptr));
    LOGFONTW lf{};
    lf.lfHeight = -100;
    wcsncpy(lf.lfFaceName, L"Tahoma", LF_FACESIZE - 1);
    tlvr::UniqueGdiObject font(::CreateFontIndirectW(&lf));
    tlvr::ScopedSelect select(dc.get(), font.get());
    std::vector<std::vector<std::uint8_t>> records;
    for (int f = 0; f < fonts; ++f) {
        const std::wstring run = text(f);
        std::vector<WORD> glyphs(run.size());
        ::GetGlyphIndicesW(dc.get(), run.c_str(), static_cast<int>(run.size()), glyphs.data(), 0);
        records.push_back(Font(1, -40 - f, u"Tahoma"));
        records.push_back(Record(EMR_SELECTOBJECT, {1}));
        records.push_back(Glyphs(100 + 50 * f, std::u16string(glyphs.begin(), glyphs.end())));
        records.push_back(Record(EMR_SELECTOBJECT, {0x80000000u | SYSTEM_FONT}));
        records.push_back(Record(EMR_DELETEOBJECT, {1}));
    }
    return Emf(records, 2);
}

// The hostile pages and the pages of many fonts, for the converter's memory.
inline std::vector<HostilePage> MemoryPages() {
    std::vector<HostilePage> pages = HostilePages();
    pages.push_back({"1,200 fonts one after another, each with a glyph run", ManyFontsPage(1200, false), std::nullopt});
    pages.push_back({"12,000 fonts kept at once, each with a glyph run", ManyFontsPage(12000, true), std::nullopt});
    return pages;
}

}  // namespace hostile
