#include "page_extract.h"

#include "emf_text.h"
#include "printer.h"
#include "printer_limits.h"
#include "product.h"
#include "program.h"
#include "report.h"
#include "settings.h"
#include "wide.h"

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <vector>

namespace tlvr {
namespace {

// Process-wide page context. The converter has one thread and extracts one
// page at a time, so none of this is guarded.
std::vector<char16_t> g_codeUnits;  // 0x0000 ... 0xFFFF, refilled for every page
bool g_legacyMode = false;
std::uint32_t g_leftMargin = kNoLeftMargin;
GlyphLookupStats g_stats;
bool g_searchGlyphs = false;

struct FontGlyphs {
    GlyphTable table;
    ReverseGlyphIndex index;
};
// One glyph table per font handle, for the page being played.
std::map<HGDIOBJ, std::unique_ptr<FontGlyphs>> g_glyphCache;

// Empties the glyph cache on every way out of a page.
struct GlyphCacheScope {
    GlyphCacheScope() = default;
    GlyphCacheScope(const GlyphCacheScope&) = delete;
    GlyphCacheScope& operator=(const GlyphCacheScope&) = delete;
    ~GlyphCacheScope() { g_glyphCache.clear(); }
};

Size32 ToSize(const SIZE& s) { return {s.cx, s.cy}; }

Size32 MeasureWide(HDC dc, const char16_t* text, std::size_t count) {
    SIZE size{0, 0};
    if (!::GetTextExtentPoint32W(dc, W(text), static_cast<int>(count), &size)) size = {0, 0};
    return ToSize(size);
}

const FontGlyphs& GlyphsOfCurrentFont(HDC dc, HGDIOBJ font) {
    auto found = g_glyphCache.find(font);
    if (found != g_glyphCache.end()) return *found->second;
    GlyphTable table(kGlyphTableSize, 0);
    (void)::GetGlyphIndicesW(dc, W(g_codeUnits.data()), static_cast<int>(kGlyphTableSize), table.data(), 0);
    ReverseGlyphIndex index(table);
    auto entry = std::make_unique<FontGlyphs>(FontGlyphs{std::move(table), std::move(index)});
    ++g_stats.tables;
    return *g_glyphCache.emplace(font, std::move(entry)).first->second;
}

std::u16string GlyphRunToText(HDC dc, const std::u16string& glyphs) {
    HGDIOBJ font = ::GetCurrentObject(dc, OBJ_FONT);
    LOGFONTW logFont{};
    (void)::GetObjectW(font, sizeof logFont, &logFont);
    const bool temporary = IsTemporaryFontName(U16(logFont.lfFaceName));

    LARGE_INTEGER start, end;
    ::QueryPerformanceCounter(&start);
    const FontGlyphs& fontGlyphs = GlyphsOfCurrentFont(dc, font);
    std::u16string text = g_searchGlyphs ? GlyphsToTextBySearch(glyphs, fontGlyphs.table, temporary)
                                         : GlyphsToText(glyphs, fontGlyphs.index, temporary);
    ::QueryPerformanceCounter(&end);
    g_stats.ticks += static_cast<std::uint64_t>(end.QuadPart - start.QuadPart);
    g_stats.glyphs += glyphs.size();
    return text;
}

// One TextItem, measured in the DC as earlier records left it.
TextItem CaptureText(HDC dc, const TextRecord& record) {
    TextItem item;
    item.position = {record.x, record.y};
    const std::size_t count = record.units.size();
    switch (record.form) {
    case TextForm::Ansi: {
        std::string bytes(record.units.begin(), record.units.end());
        SIZE size{0, 0};
        if (!::GetTextExtentPoint32A(dc, bytes.data(), static_cast<int>(count), &size)) size = {0, 0};
        item.textExtent = ToSize(size);
        size = {0, 0};
        if (!::GetTextExtentPoint32A(dc, " ", 1, &size)) size = {0, 0};
        item.spaceExtent = ToSize(size);
        bytes.resize(std::min(bytes.size(), bytes.find('\0')));
        if (!bytes.empty()) {
            const int n = ::MultiByteToWideChar(CP_THREAD_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
            if (n > 0) {
                std::vector<wchar_t> wide(static_cast<std::size_t>(n));
                ::MultiByteToWideChar(CP_THREAD_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
                item.text = U16(wide.data(), wide.size());
            }
        }
        break;
    }
    case TextForm::Utf16:
        item.textExtent = MeasureWide(dc, record.units.data(), count);
        item.spaceExtent = MeasureWide(dc, u" ", 1);
        item.text = std::u16string(UpToZero(record.units));
        break;
    case TextForm::Glyphs: {
        std::vector<WORD> glyphs(record.units.begin(), record.units.end());
        SIZE size{0, 0};
        if (!::GetTextExtentPointI(dc, glyphs.data(), static_cast<int>(count), &size)) size = {0, 0};
        item.textExtent = ToSize(size);
        item.spaceExtent = MeasureWide(dc, u" ", 1);
        item.text = GlyphRunToText(dc, record.units);
        break;
    }
    }
    return item;
}

UniqueGdiObject CreateMeasuringFont(HDC dc) {
    LOGFONTW font{};
    font.lfHeight = -::MulDiv(10, ::GetDeviceCaps(dc, LOGPIXELSX), 72);
    font.lfWeight = FW_NORMAL;
    font.lfPitchAndFamily = FIXED_PITCH | FF_MODERN;  // 0x31
    static constexpr wchar_t kFace[] = L"Courier New";
    std::copy(std::begin(kFace), std::end(kFace), font.lfFaceName);
    return UniqueGdiObject(::CreateFontIndirectW(&font));
}

}  // namespace

std::uint32_t CurrentLeftMargin() noexcept { return g_leftMargin; }
void ResetLeftMargin() noexcept { g_leftMargin = kNoLeftMargin; }
std::size_t GlyphTableCacheSize() noexcept { return g_glyphCache.size(); }
GlyphLookupStats& GlyphStats() noexcept { return g_stats; }
void UseGlyphSearchForBenchmark(bool search) noexcept { g_searchGlyphs = search; }

int CALLBACK PageRecordProc(HDC dc, HANDLETABLE* handles, const ENHMETARECORD* record, int handleCount, LPARAM context) {
    auto* items = reinterpret_cast<std::vector<TextItem>*>(context);
    const DWORD type = record->iType;
    if (type == kEmrExtTextOutA || type == kEmrExtTextOutW || type == kEmrSmallTextOut) {
        const std::optional<TextRecord> text =
            DecodeTextRecord(reinterpret_cast<const std::uint8_t*>(record), record->nSize, g_legacyMode);
        if (text) {
            try {
                items->push_back(CaptureText(dc, *text));
            } catch (const std::bad_alloc&) {
                // Out of memory: stop here; the page then fails as an enumeration failure.
                return 0;
            }
            // A string or spacing array reaching past the record would make the
            // platform's playback read past it too: such a record is captured
            // (cut at its end) but not played.
            if (!text->playable) return 1;
        } else {
            // A text record too broken to decode is not played either.
            return 1;
        }
    }
    if (SafeToPlay(reinterpret_cast<const std::uint8_t*>(record), record->nSize, static_cast<std::uint32_t>(handleCount)))
        (void)::PlayEnhMetaFileRecord(dc, handles, record, static_cast<UINT>(handleCount));
    return 1;
}

bool GetPrinterDefaults(const std::u16string& printerName, UniqueGlobal& settings) {
    settings.reset();
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ACCESS_USE};
    UniquePrinter printer;
    if (!OpenPrinterWaiting(printerName, &defaults, printer)) return false;
    const LONG size = DocumentPropertiesWaiting(printer.get(), printerName, nullptr, 0);
    if (size <= 0) return false;
    UniqueGlobal block(::GlobalAlloc(GHND, static_cast<SIZE_T>(size)));
    if (!block) return false;
    LONG answer;
    {
        ScopedGlobalLock lock(block.get());
        if (!lock.data()) return false;
        answer = DocumentPropertiesWaiting(printer.get(), printerName, static_cast<DEVMODEW*>(lock.data()),
                                           DM_OUT_BUFFER);
    }
    if (answer != IDOK) return false;
    settings = std::move(block);
    return true;
}

bool ExtractPageText(const std::u16string& pagePath, std::u16string& pageText) {
    UniqueEnhMetaFile page(::GetEnhMetaFileW(W(pagePath)));
    const UINT size = page ? ::GetEnhMetaFileBits(page.get(), 0, nullptr) : 0;
    g_legacyMode = QueryLegacyMode();
    if (size == 0) return false;
    {
        // Only a check that the whole contents can be read.
        std::vector<BYTE> contents(size);
        if (::GetEnhMetaFileBits(page.get(), size, contents.data()) == 0) return false;
    }

    const std::u16string printerName(kProductWord);
    UniqueGlobal printerSettings;
    if (!GetPrinterDefaults(printerName, printerSettings)) {
        Notify(u"Source printer device is unavailable.", 0xF052);
        return false;
    }
    ScopedGlobalLock lockedSettings(printerSettings.get());
    UniqueDc printerDc = CreatePrinterDcWaiting(printerName, static_cast<const DEVMODEW*>(lockedSettings.data()));
    // Without a printer DC this is a screen-compatible DC; the page is extracted all the same.
    UniqueDc dc(::CreateCompatibleDC(printerDc.get()));
    const RECT frame{0, 0, ::GetDeviceCaps(dc.get(), HORZRES), ::GetDeviceCaps(dc.get(), VERTRES)};

    g_codeUnits.resize(kGlyphTableSize);
    for (std::size_t c = 0; c < kGlyphTableSize; ++c) g_codeUnits[c] = static_cast<char16_t>(c);

    GlyphCacheScope cacheScope;
    std::vector<TextItem> items;
    if (!::EnumEnhMetaFile(dc.get(), page.get(), PageRecordProc, &items, &frame)) {
        Notify(u"Failed to EnumEnhMetaFile().", 0);
        return false;
    }
    std::sort(items.begin(), items.end(), CompareTextItems);

    UniqueGdiObject font = CreateMeasuringFont(dc.get());
    {
        ScopedSelect selectFont(dc.get(), font.get());
        const std::int32_t fixedSpaceWidth = MeasureWide(dc.get(), u" ", 1).cx;
        for (TextItem& item : items) item.fixedExtent = MeasureWide(dc.get(), item.text.data(), item.text.size());
        AssemblePageText(items, fixedSpaceWidth, GetConversionSettings().keepFormatting != 0,
                         PrinterLayoutLimits(printerDc.get()), g_leftMargin, pageText);
    }
    return true;
}

}  // namespace tlvr
