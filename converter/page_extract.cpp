#include "page_extract.h"

#include "emf_gate.h"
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
#include <optional>
#include <vector>

namespace tlvr {
namespace {

// Process-wide page context. The converter has one thread and extracts one
// page at a time, so none of this is guarded.
std::vector<char16_t> g_codeUnits;  // 0x0000 ... 0xFFFF, refilled for every page
bool g_legacyMode = false;
std::uint32_t g_leftMargin = kNoLeftMargin;
GlyphLookupStats g_stats;
RecordPlayStats g_playStats;
bool g_searchGlyphs = false;
bool g_playEveryRecord = false;

// The printer's settings and the DC that pages are played into. Members go
// in reverse order: the DCs before the settings they were made with are
// unlocked and freed.
struct PrinterContext {
    UniqueGlobal settings;
    std::optional<ScopedGlobalLock> lockedSettings;  // locked while the DCs live
    UniqueDc printerDc;
    UniqueDc dc;  // the measuring DC
    RECT frame{};
};
// Set while a PrinterJobScope lives; the context itself is made with the
// job's first page.
bool g_jobScope = false;
std::unique_ptr<PrinterContext> g_jobContext;

// One page's walk through the enumeration: the gate's verdicts in file order.
struct PagePlay {
    std::vector<TextItem>* items;
    const PageGate* gate;
    std::size_t next = 0;
    bool stoppedAtEnd = false;  // the callback ended the enumeration at the chain's end
    // A font selection not yet played: selecting is the dearest thing played,
    // and most selections are undone before any text is drawn. It is played
    // before anything else is played or measured.
    const ENHMETARECORD* pendingSelect = nullptr;
    HGDIOBJ pendingFont = nullptr;
};

// Puts the DC back into the state it had before the page, however the page
// left it.
class ScopedDcState {
public:
    explicit ScopedDcState(HDC dc) noexcept : dc_(dc), saved_(::SaveDC(dc)) {}
    ~ScopedDcState() {
        if (saved_ > 0) ::RestoreDC(dc_, saved_);
    }
    ScopedDcState(const ScopedDcState&) = delete;
    ScopedDcState& operator=(const ScopedDcState&) = delete;

private:
    HDC dc_;
    int saved_;
};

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

// Measurements that depend only on the font and the DC's scale (one space,
// an empty run) are taken once per font until a played record may change the
// scale or what a font handle stands for: only played records change the DC.
struct FontExtents {
    HGDIOBJ font = nullptr;
    std::optional<Size32> wideSpace, ansiSpace, wideEmpty, ansiEmpty, glyphsEmpty;
};
std::vector<FontExtents> g_extents;

FontExtents& ExtentsOf(HGDIOBJ font) {
    for (FontExtents& e : g_extents)
        if (e.font == font) return e;
    g_extents.emplace_back();
    g_extents.back().font = font;
    return g_extents.back();
}

template <typename Measure>
Size32 Cached(std::optional<Size32>& slot, Measure measure) {
    if (!slot) slot = measure();
    return *slot;
}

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

Size32 MeasureAnsi(HDC dc, const char* text, std::size_t count) {
    SIZE size{0, 0};
    if (!::GetTextExtentPoint32A(dc, text, static_cast<int>(count), &size)) size = {0, 0};
    return ToSize(size);
}

Size32 MeasureGlyphs(HDC dc, const std::u16string& units) {
    std::vector<WORD> glyphs(units.begin(), units.end());
    SIZE size{0, 0};
    if (!::GetTextExtentPointI(dc, glyphs.data(), static_cast<int>(glyphs.size()), &size)) size = {0, 0};
    return ToSize(size);
}

// Plays a font selection held back so far.
void PlayPendingSelect(HDC dc, HANDLETABLE* handles, int handleCount, PagePlay& play) {
    if (!play.pendingSelect) return;
    (void)::PlayEnhMetaFileRecord(dc, handles, play.pendingSelect, static_cast<UINT>(handleCount));
    play.pendingSelect = nullptr;
}

// One TextItem, measured in the DC as earlier records left it; `ready` plays
// what is held back before the DC is asked anything.
template <typename Ready>
TextItem CaptureText(HDC dc, HGDIOBJ font, const TextRecord& record, Ready ready) {
    TextItem item;
    item.position = {record.x, record.y};
    const std::size_t count = record.units.size();
    FontExtents& extents = ExtentsOf(font);
    auto measured = [&ready](auto measure) {
        return [&ready, measure] {
            ready();
            return measure();
        };
    };
    auto wideSpace = [&] { return Cached(extents.wideSpace, measured([dc] { return MeasureWide(dc, u" ", 1); })); };
    switch (record.form) {
    case TextForm::Ansi: {
        std::string bytes(record.units.begin(), record.units.end());
        item.textExtent = count == 0 ? Cached(extents.ansiEmpty, measured([dc] { return MeasureAnsi(dc, "", 0); }))
                                     : measured([&] { return MeasureAnsi(dc, bytes.data(), count); })();
        item.spaceExtent = Cached(extents.ansiSpace, measured([dc] { return MeasureAnsi(dc, " ", 1); }));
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
        item.textExtent = count == 0 ? Cached(extents.wideEmpty, measured([dc] { return MeasureWide(dc, u"", 0); }))
                                     : measured([&] { return MeasureWide(dc, record.units.data(), count); })();
        item.spaceExtent = wideSpace();
        item.text = std::u16string(UpToZero(record.units));
        break;
    case TextForm::Glyphs:
        item.textExtent = count == 0 ? Cached(extents.glyphsEmpty, measured([dc] { return MeasureGlyphs(dc, {}); }))
                                     : measured([&] { return MeasureGlyphs(dc, record.units); })();
        item.spaceExtent = wideSpace();
        ready();
        item.text = GlyphRunToText(dc, record.units);
        break;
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
void PlayEveryRecordForComparison(bool every) noexcept { g_playEveryRecord = every; }

int CALLBACK PageRecordProc(HDC dc, HANDLETABLE* handles, const ENHMETARECORD* record, int handleCount, LPARAM context) {
    auto* play = reinterpret_cast<PagePlay*>(context);
    const std::vector<GatedRecord>& records = play->gate->records;
    if (play->next >= records.size()) {
        // Past the EOF record (or a break, which the enumeration never sees):
        // nothing more belongs to the page.
        play->stoppedAtEnd = true;
        return 0;
    }
    const GatedRecord& gated = records[play->next++];
    // The platform hands over the records the gate walked; anything else
    // means we no longer know what we are looking at.
    if (record->iType != gated.type || record->nSize != gated.size) return 0;
    ++g_playStats.records;
    const DWORD type = record->iType;
    if (type == kEmrExtTextOutA || type == kEmrExtTextOutW || type == kEmrSmallTextOut) {
        const std::optional<TextRecord> text =
            DecodeTextRecord(reinterpret_cast<const std::uint8_t*>(record), record->nSize, g_legacyMode);
        if (text) {
            // The comparison measures everything afresh, as a converter without
            // the gate did.
            if (g_playEveryRecord) g_extents.clear();
            const HGDIOBJ font = play->pendingSelect ? play->pendingFont : ::GetCurrentObject(dc, OBJ_FONT);
            try {
                play->items->push_back(
                    CaptureText(dc, font, *text, [&] { PlayPendingSelect(dc, handles, handleCount, *play); }));
            } catch (const std::bad_alloc&) {
                // Out of memory: stop here; the page then fails as an enumeration failure.
                return 0;
            }
        }
        // Text records only draw: their text is captured, never played.
        if (!g_playEveryRecord) return 1;
    }
    // Region fills and frames in some real pages name brushes outside the
    // object table, which the platform's player does not survive.
    constexpr DWORD kEmrFillRgn = 71, kEmrFrameRgn = 72;
    if (!gated.play && !(g_playEveryRecord && type != kEmrFillRgn && type != kEmrFrameRgn)) return 1;
    ++g_playStats.played;
    if (type == EMR_SELECTOBJECT && !g_playEveryRecord) {
        // The gate passes only font selections: an entry of the table that
        // holds a font, or a stock font.
        const DWORD index = reinterpret_cast<const EMRSELECTOBJECT*>(record)->ihObject;
        const HGDIOBJ font = (index & 0x80000000u) ? ::GetStockObject(static_cast<int>(index & 0x7FFFFFFFu))
                                                   : handles->objectHandle[index];
        if (font) {
            play->pendingSelect = record;
            play->pendingFont = font;
            return 1;
        }
    }
    PlayPendingSelect(dc, handles, handleCount, *play);
    // Moving an origin or saving the state changes no extent; anything else
    // played may change the scale or the font.
    if (type != EMR_SELECTOBJECT && type != EMR_SETWINDOWORGEX && type != EMR_SETVIEWPORTORGEX && type != EMR_SAVEDC)
        g_extents.clear();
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

namespace {

bool MakePrinterContext(PrinterContext& context) {
    const std::u16string printerName(kProductWord);
    if (!GetPrinterDefaults(printerName, context.settings)) {
        Notify(u"Source printer device is unavailable.", 0xF052);
        return false;
    }
    context.lockedSettings.emplace(context.settings.get());
    context.printerDc =
        CreatePrinterDcWaiting(printerName, static_cast<const DEVMODEW*>(context.lockedSettings->data()));
    // Without a printer DC this is a screen-compatible DC; the page is extracted all the same.
    context.dc.reset(::CreateCompatibleDC(context.printerDc.get()));
    context.frame = {0, 0, ::GetDeviceCaps(context.dc.get(), HORZRES), ::GetDeviceCaps(context.dc.get(), VERTRES)};
    return true;
}

// The page's bytes cut after the last record before a break and closed with
// an EOF record, so that the platform's enumeration never meets the break.
UniqueEnhMetaFile PageUpToBreak(const std::vector<BYTE>& contents, const PageGate& gate) {
    std::size_t end = 0;
    for (const GatedRecord& record : gate.records) end += record.size;
    std::vector<BYTE> bytes(contents.begin(), contents.begin() + static_cast<std::ptrdiff_t>(end));
    const std::uint32_t eof[] = {kEmrEof, 20, 0, 16, 20};  // no palette entries
    const auto* eofBytes = reinterpret_cast<const BYTE*>(eof);
    bytes.insert(bytes.end(), eofBytes, eofBytes + sizeof eof);
    const std::uint32_t total = static_cast<std::uint32_t>(bytes.size());
    const std::uint32_t count = static_cast<std::uint32_t>(gate.records.size() + 1);
    std::copy_n(reinterpret_cast<const BYTE*>(&total), 4, bytes.begin() + 48);  // nBytes
    std::copy_n(reinterpret_cast<const BYTE*>(&count), 4, bytes.begin() + 52);  // nRecords
    return UniqueEnhMetaFile(::SetEnhMetaFileBits(total, bytes.data()));
}

}  // namespace

PrinterJobScope::PrinterJobScope() noexcept {
    g_jobContext.reset();
    g_jobScope = true;
}

PrinterJobScope::~PrinterJobScope() {
    g_jobScope = false;
    g_jobContext.reset();
}

RecordPlayStats& PlayStats() noexcept { return g_playStats; }

bool ExtractPageText(const std::u16string& pagePath, std::u16string& pageText) {
    UniqueEnhMetaFile page(::GetEnhMetaFileW(W(pagePath)));
    const UINT size = page ? ::GetEnhMetaFileBits(page.get(), 0, nullptr) : 0;
    g_legacyMode = QueryLegacyMode();
    if (size == 0) return false;
    PageGate gate;
    {
        std::vector<BYTE> contents(size);
        if (::GetEnhMetaFileBits(page.get(), size, contents.data()) == 0) return false;
        gate = CheckPageRecords(contents.data(), contents.size());
        if (gate.records.empty()) return false;
        // A broken chain keeps the text of the records before the break:
        // they are whole and sound, and a page cut short (a spool file
        // written only in part) still yields what it holds. Only the records
        // after the break are lost.
        if (gate.broken) {
            page = PageUpToBreak(contents, gate);
            if (!page) return false;
        }
    }

    PrinterContext pageContext;
    PrinterContext* context = &pageContext;
    if (g_jobScope) {
        if (!g_jobContext) {
            auto made = std::make_unique<PrinterContext>();
            if (!MakePrinterContext(*made)) return false;
            g_jobContext = std::move(made);
        }
        context = g_jobContext.get();
    } else if (!MakePrinterContext(pageContext)) {
        return false;
    }
    const HDC dc = context->dc.get();
    // Every page starts from the state the first one saw.
    ScopedDcState pageState(dc);

    g_codeUnits.resize(kGlyphTableSize);
    for (std::size_t c = 0; c < kGlyphTableSize; ++c) g_codeUnits[c] = static_cast<char16_t>(c);

    GlyphCacheScope cacheScope;
    g_extents.clear();  // a new page, perhaps a new DC
    std::vector<TextItem> items;
    PagePlay play{&items, &gate};
    if (!::EnumEnhMetaFile(dc, page.get(), PageRecordProc, &play, &context->frame) && !play.stoppedAtEnd) {
        Notify(u"Failed to EnumEnhMetaFile().", 0);
        return false;
    }
    std::sort(items.begin(), items.end(), CompareTextItems);

    UniqueGdiObject font = CreateMeasuringFont(dc);
    {
        ScopedSelect selectFont(dc, font.get());
        const std::int32_t fixedSpaceWidth = MeasureWide(dc, u" ", 1).cx;
        for (TextItem& item : items) item.fixedExtent = MeasureWide(dc, item.text.data(), item.text.size());
        AssemblePageText(items, fixedSpaceWidth, GetConversionSettings().keepFormatting != 0,
                         PrinterLayoutLimits(context->printerDc.get()), g_leftMargin, pageText);
    }
    return true;
}

}  // namespace tlvr
