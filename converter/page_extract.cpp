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
#include <unordered_map>
#include <vector>

namespace tlvr {
namespace {

// Process-wide page context. The converter has one thread and extracts one
// page at a time, so none of this is guarded.
std::vector<char16_t> g_codeUnits;  // 0x0000 ... 0xFFFF, filled with the first page
bool g_legacyMode = false;
std::uint32_t g_leftMargin = kNoLeftMargin;
GlyphLookupStats g_stats;
RecordPlayStats g_playStats;
bool g_searchGlyphs = false;
bool g_playEveryRecord = false;
bool g_measureRuns = true;  // the page's layout reads the runs' extents

struct FontGlyphs {
    GlyphTable table;
    ReverseGlyphIndex index;
};

// What one font measures at one scale of the DC: the same for every page of
// a job, since the pages share the DC. Its glyph table too: building one asks
// the platform for all 65536 code units, and printing programs make a new
// font handle for the same font on every page, often for every run.
struct FontScaleExtents {
    std::optional<Size32> wideSpace, ansiSpace, wideEmpty, ansiEmpty, glyphsEmpty;
    std::unordered_map<std::u16string, Size32> texts;  // the text form's tag, then the units
    std::shared_ptr<const FontGlyphs> glyphs;
};

// Measurements of a job (or of a page extracted alone), keyed by everything
// the platform's answer depends on besides the text: the font's whole
// description and the DC's scale. Measuring a text the first time is the
// dearest thing a page costs, and the pages of a job repeat their texts.
// Bounded so that a hostile job cannot grow it without end: past the bounds
// pages measure what the cache does not hold, as they would without it.
constexpr std::size_t kMaxCachedFontScales = 4096;
constexpr std::size_t kMaxCachedTexts = 200000;
// Glyph tables with their index take 384 KiB each.
constexpr std::size_t kMaxCachedGlyphTables = 64;
struct MeasureCache {
    std::map<std::string, std::unique_ptr<FontScaleExtents>> byFontAndScale;
    std::size_t texts = 0;
    std::size_t glyphTables = 0;
    // Mapper flags steer which font the platform realizes, and the DC cannot
    // be asked for them: once a page has set them, no later measurement in
    // this DC is taken from or given to the cache.
    bool mapperFlagsSet = false;
};

// The printer's settings and the DC that pages are played into. Members go
// in reverse order: the DCs before the settings they were made with are
// unlocked and freed.
struct PrinterContext {
    UniqueGlobal settings;
    std::optional<ScopedGlobalLock> lockedSettings;  // locked while the DCs live
    UniqueDc printerDc;
    UniqueDc dc;  // the measuring DC
    RECT frame{};
    UniqueGdiObject measuringFont;  // the fixed-pitch font of the column layout, made with the first page
    MeasureCache measures;           // only valid for this DC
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

// One glyph table per font handle, for the page being played.
std::map<HGDIOBJ, std::shared_ptr<const FontGlyphs>> g_glyphCache;

// Empties the glyph cache on every way out of a page.
struct GlyphCacheScope {
    GlyphCacheScope() = default;
    GlyphCacheScope(const GlyphCacheScope&) = delete;
    GlyphCacheScope& operator=(const GlyphCacheScope&) = delete;
    ~GlyphCacheScope() { g_glyphCache.clear(); }
};

Size32 ToSize(const SIZE& s) { return {s.cx, s.cy}; }

// The measurements of the page being played: the context's cache, or the
// page's own entries where the cache is full or cannot be used. No cache
// while every record is played for comparison: that measures every text
// afresh.
MeasureCache* g_measures = nullptr;
std::vector<std::unique_ptr<FontScaleExtents>> g_pageExtents;

// A font handle stands for the same font at the same scale until a played
// record may change the scale or what the handle stands for: only played
// records change the DC.
struct FontExtents {
    HGDIOBJ font = nullptr;
    FontScaleExtents* extents = nullptr;
};
std::vector<FontExtents> g_extents;

template <typename T>
void AppendBytes(std::string& key, const T& value) {
    key.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Everything besides the text that a measurement in the DC depends on: the
// font's whole stored description (every byte the platform gives back) and
// the DC's scale. Origins are left out: they move text, never size it.
// Recorders store the names of a font in fixed-size fields and leave what
// follows a name's end as it was in their memory; the platform reads each
// name up to its end. Cleared here, so that one font has one key.
template <std::size_t N>
void ClearAfterName(WCHAR (&name)[N]) {
    std::size_t end = 0;
    while (end < N && name[end] != L'\0') ++end;
    for (std::size_t i = end; i < N; ++i) name[i] = L'\0';
}

std::string FontAndScaleKey(HDC dc, HGDIOBJ font) {
    ENUMLOGFONTEXDVW description{};
    const int size = ::GetObjectW(font, sizeof description, &description);
    if (size <= 0 || static_cast<std::size_t>(size) > sizeof description) return {};
    ENUMLOGFONTEXW& names = description.elfEnumLogfontEx;
    ClearAfterName(names.elfLogFont.lfFaceName);
    ClearAfterName(names.elfFullName);
    ClearAfterName(names.elfStyle);
    ClearAfterName(names.elfScript);
    DESIGNVECTOR& axes = description.elfDesignVector;
    for (DWORD i = axes.dvNumAxes; i < MM_MAX_NUMAXES; ++i) axes.dvValues[i] = 0;
    XFORM world{};
    SIZE window{}, viewport{};
    if (!::GetWorldTransform(dc, &world) || !::GetWindowExtEx(dc, &window) || !::GetViewportExtEx(dc, &viewport))
        return {};
    std::string key;
    AppendBytes(key, size);
    key.append(reinterpret_cast<const char*>(&description), static_cast<std::size_t>(size));
    for (const FLOAT m : {world.eM11, world.eM12, world.eM21, world.eM22}) AppendBytes(key, m);
    for (const LONG n : {window.cx, window.cy, viewport.cx, viewport.cy}) AppendBytes(key, n);
    for (const int n : {::GetMapMode(dc), ::GetGraphicsMode(dc), ::GetTextCharacterExtra(dc)}) AppendBytes(key, n);
    AppendBytes(key, ::GetLayout(dc));
    return key;
}

FontScaleExtents& PageOwnExtents() {
    ++g_playStats.fontScales;
    g_pageExtents.push_back(std::make_unique<FontScaleExtents>());
    return *g_pageExtents.back();
}

FontScaleExtents& SharedExtents(HDC dc, HGDIOBJ font) {
    if (!g_measures || g_measures->mapperFlagsSet) return PageOwnExtents();
    std::string key = FontAndScaleKey(dc, font);
    if (key.empty()) return PageOwnExtents();
    auto found = g_measures->byFontAndScale.find(key);
    if (found != g_measures->byFontAndScale.end()) return *found->second;
    if (g_measures->byFontAndScale.size() >= kMaxCachedFontScales) return PageOwnExtents();
    ++g_playStats.fontScales;
    return *g_measures->byFontAndScale.emplace(std::move(key), std::make_unique<FontScaleExtents>())
                .first->second;
}

FontScaleExtents& ExtentsOf(HDC dc, HGDIOBJ font) {
    for (FontExtents& e : g_extents)
        if (e.font == font) return *e.extents;
    FontScaleExtents& extents = SharedExtents(dc, font);
    g_extents.push_back({font, &extents});
    return extents;
}

// The measurements of one page: the context's cache, or none for the
// comparison; the page's own entries end with the page, on every way out.
struct PageMeasures {
    explicit PageMeasures(MeasureCache* cache) noexcept {
        g_measures = cache;
        g_extents.clear();
    }
    ~PageMeasures() {
        g_extents.clear();
        g_pageExtents.clear();
        g_measures = nullptr;
    }
    PageMeasures(const PageMeasures&) = delete;
    PageMeasures& operator=(const PageMeasures&) = delete;
};

template <typename Measure>
Size32 Cached(std::optional<Size32>& slot, Measure measure) {
    if (!slot) slot = measure();
    return *slot;
}

template <typename Measure>
Size32 CachedText(FontScaleExtents& extents, TextForm form, const std::u16string& units, Measure measure) {
    std::u16string key;
    key.reserve(units.size() + 1);
    key.push_back(static_cast<char16_t>(form));
    key.append(units);
    auto found = extents.texts.find(key);
    if (found != extents.texts.end()) return found->second;
    const Size32 size = measure();
    if (g_measures && g_measures->texts < kMaxCachedTexts) {
        extents.texts.emplace(std::move(key), size);
        ++g_measures->texts;
    }
    return size;
}

Size32 MeasureWide(HDC dc, const char16_t* text, std::size_t count) {
    SIZE size{0, 0};
    if (!::GetTextExtentPoint32W(dc, W(text), static_cast<int>(count), &size)) size = {0, 0};
    return ToSize(size);
}

const FontGlyphs& GlyphsOfCurrentFont(HDC dc, HGDIOBJ font) {
    auto found = g_glyphCache.find(font);
    if (found != g_glyphCache.end()) return *found->second;
    FontScaleExtents& extents = ExtentsOf(dc, font);
    std::shared_ptr<const FontGlyphs> glyphs = extents.glyphs;
    if (!glyphs) {
        GlyphTable table(kGlyphTableSize, 0);
        (void)::GetGlyphIndicesW(dc, W(g_codeUnits.data()), static_cast<int>(kGlyphTableSize), table.data(), 0);
        ReverseGlyphIndex index(table);
        glyphs = std::make_shared<const FontGlyphs>(FontGlyphs{std::move(table), std::move(index)});
        ++g_stats.tables;
        // Kept for the job where the font's measurements are; past the bound
        // the table lives as long as the page, as the page's own entries do.
        if (g_measures && g_measures->glyphTables < kMaxCachedGlyphTables) {
            extents.glyphs = glyphs;
            ++g_measures->glyphTables;
        }
    }
    return *g_glyphCache.emplace(font, std::move(glyphs)).first->second;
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

// Plays a font selection held back so far, unless that font is selected
// already: selecting it again would change nothing.
void PlayPendingSelect(HDC dc, HANDLETABLE* handles, int handleCount, PagePlay& play) {
    if (!play.pendingSelect) return;
    if (play.pendingFont != ::GetCurrentObject(dc, OBJ_FONT))
        (void)::PlayEnhMetaFileRecord(dc, handles, play.pendingSelect, static_cast<UINT>(handleCount));
    play.pendingSelect = nullptr;
}

// The characters of a text record; a glyph run is read through the font of
// the moment, so `ready` plays what is held back first.
template <typename Ready>
std::u16string TextOf(HDC dc, const TextRecord& record, Ready ready) {
    switch (record.form) {
    case TextForm::Ansi: {
        std::string bytes(record.units.begin(), record.units.end());
        bytes.resize(std::min(bytes.size(), bytes.find('\0')));
        if (bytes.empty()) return {};
        const int n = ::MultiByteToWideChar(CP_THREAD_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
        if (n <= 0) return {};
        std::vector<wchar_t> wide(static_cast<std::size_t>(n));
        ::MultiByteToWideChar(CP_THREAD_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
        return U16(wide.data(), wide.size());
    }
    case TextForm::Utf16:
        return std::u16string(UpToZero(record.units));
    case TextForm::Glyphs:
        ready();
        return GlyphRunToText(dc, record.units);
    }
    return {};
}

// One TextItem, measured in the DC as earlier records left it; `ready` plays
// what is held back before the DC is asked anything. Without `measure` (the
// plain layout places runs by their order alone and reads no extent) nothing
// is measured.
template <typename Ready>
TextItem CaptureText(HDC dc, HGDIOBJ font, const TextRecord& record, bool measure, Ready ready) {
    TextItem item;
    item.position = {record.x, record.y};
    item.text = TextOf(dc, record, ready);
    if (!measure) return item;
    const std::size_t count = record.units.size();
    FontScaleExtents& extents = ExtentsOf(dc, font);
    auto measured = [&ready](auto measureNow) {
        return [&ready, measureNow] {
            ready();
            return measureNow();
        };
    };
    auto run = [&](auto measureNow) { return CachedText(extents, record.form, record.units, measured(measureNow)); };
    switch (record.form) {
    case TextForm::Ansi: {
        const std::string bytes(record.units.begin(), record.units.end());
        item.textExtent = count == 0 ? Cached(extents.ansiEmpty, measured([dc] { return MeasureAnsi(dc, "", 0); }))
                                     : run([&] { return MeasureAnsi(dc, bytes.data(), count); });
        item.spaceExtent = Cached(extents.ansiSpace, measured([dc] { return MeasureAnsi(dc, " ", 1); }));
        break;
    }
    case TextForm::Utf16:
        item.textExtent = count == 0 ? Cached(extents.wideEmpty, measured([dc] { return MeasureWide(dc, u"", 0); }))
                                     : run([&] { return MeasureWide(dc, record.units.data(), count); });
        item.spaceExtent = Cached(extents.wideSpace, measured([dc] { return MeasureWide(dc, u" ", 1); }));
        break;
    case TextForm::Glyphs:
        item.textExtent = count == 0 ? Cached(extents.glyphsEmpty, measured([dc] { return MeasureGlyphs(dc, {}); }))
                                     : run([&] { return MeasureGlyphs(dc, record.units); });
        item.spaceExtent = Cached(extents.wideSpace, measured([dc] { return MeasureWide(dc, u" ", 1); }));
        break;
    }
    return item;
}

bool ChangesTheScale(DWORD type) noexcept {
    return type == EMR_SETWINDOWEXTEX || type == EMR_SETVIEWPORTEXTEX || type == EMR_SCALEVIEWPORTEXTEX ||
           type == EMR_SCALEWINDOWEXTEX || type == EMR_SETWORLDTRANSFORM || type == EMR_MODIFYWORLDTRANSFORM;
}

// The scale of the DC: its world transform and its extents.
struct DcScale {
    XFORM world{};
    SIZE window{}, viewport{};
};

bool ReadScale(HDC dc, DcScale& scale) {
    return ::GetWorldTransform(dc, &scale.world) && ::GetWindowExtEx(dc, &scale.window) &&
           ::GetViewportExtEx(dc, &scale.viewport);
}

bool ScaleSound(const DcScale& scale) {
    const XFORM& w = scale.world;
    const float m[6] = {w.eM11, w.eM12, w.eM21, w.eM22, w.eDx, w.eDy};
    return TransformInvertible(m) && scale.window.cx != 0 && scale.window.cy != 0 && scale.viewport.cx != 0 && scale.viewport.cy != 0;
}

// The gate passes only records whose own numbers are sound, but sound
// records can still add up to a scale that is not: a product of transforms
// that overflows, extents scaled down to 0. Such a record is taken back, as
// the gate would have refused it: the DC keeps the scale it had.
void PlayKeepingTheScaleSound(HDC dc, HANDLETABLE* handles, const ENHMETARECORD* record, int handleCount) {
    DcScale before;
    const bool known = ReadScale(dc, before);
    (void)::PlayEnhMetaFileRecord(dc, handles, record, static_cast<UINT>(handleCount));
    DcScale after;
    if (!known || (ReadScale(dc, after) && ScaleSound(after))) return;
    (void)::SetWorldTransform(dc, &before.world);
    (void)::SetWindowExtEx(dc, before.window.cx, before.window.cy, nullptr);
    (void)::SetViewportExtEx(dc, before.viewport.cx, before.viewport.cy, nullptr);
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
                    CaptureText(dc, font, *text, g_measureRuns,
                                [&] { PlayPendingSelect(dc, handles, handleCount, *play); }));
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
    if (type == EMR_SETMAPPERFLAGS && g_measures) g_measures->mapperFlagsSet = true;
    if (ChangesTheScale(type)) {
        PlayKeepingTheScaleSound(dc, handles, record, handleCount);
        return 1;
    }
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

// The platform refuses a page file shorter than its header says, before any
// record is seen: a spool file cut short (a full disk) would lose the text
// it holds. Such a file is read as it is, up to its end, and its chain is
// then cut at the break like any other broken chain. Only a file that starts
// with a sound header and claims more bytes than it has is read this way;
// anything else stays refused as the platform refused it.
bool ReadCutPage(const std::u16string& pagePath, std::vector<BYTE>& contents) {
    UniqueFile file(::CreateFileW(W(pagePath), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER fileSize{};
    if (!file || !::GetFileSizeEx(file.get(), &fileSize) || fileSize.QuadPart < 88) return false;
    BYTE header[88];
    DWORD read = 0;
    if (!::ReadFile(file.get(), header, sizeof header, &read, nullptr) || read != sizeof header) return false;
    std::uint32_t type, headerSize, signature, declared;
    std::copy_n(header, 4, reinterpret_cast<BYTE*>(&type));
    std::copy_n(header + 4, 4, reinterpret_cast<BYTE*>(&headerSize));
    std::copy_n(header + 40, 4, reinterpret_cast<BYTE*>(&signature));
    std::copy_n(header + 48, 4, reinterpret_cast<BYTE*>(&declared));  // nBytes
    if (type != kEmrHeader || signature != 0x464D4520 || headerSize < 88 ||
        static_cast<std::uint64_t>(declared) <= static_cast<std::uint64_t>(fileSize.QuadPart))
        return false;
    // The file holds less than its header says, so less than 4 GiB.
    contents.resize(static_cast<std::size_t>(fileSize.QuadPart));
    std::copy_n(header, sizeof header, contents.begin());
    std::size_t at = sizeof header;
    while (at < contents.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(contents.size() - at, 1u << 24));
        if (!::ReadFile(file.get(), contents.data() + at, chunk, &read, nullptr) || read == 0) break;
        at += read;
    }
    contents.resize(at);
    return true;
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
    std::vector<BYTE> contents;
    if (size != 0) {
        contents.resize(size);
        if (::GetEnhMetaFileBits(page.get(), size, contents.data()) == 0) return false;
    } else if (page || !ReadCutPage(pagePath, contents)) {
        return false;
    }
    const bool keepFormatting = GetConversionSettings().keepFormatting != 0;
    PageGate gate;
    // The plain layout places runs by the positions their records store and
    // reads no extent. Unless a run is drawn as glyph indices (read through
    // the font of the moment), such a page needs nothing of the DC: its text
    // comes from its bytes alone, and nothing is enumerated or played.
    std::optional<std::vector<TextRecord>> textsOnly;
    {
        gate = CheckPageRecords(contents.data(), contents.size());
        if (gate.records.empty()) return false;
        if (!keepFormatting && !g_playEveryRecord) {
            std::vector<TextRecord> texts = ChainTextRecords(contents.data(), contents.size(), gate, g_legacyMode);
            if (std::none_of(texts.begin(), texts.end(),
                             [](const TextRecord& text) { return text.form == TextForm::Glyphs; }))
                textsOnly = std::move(texts);
        }
        // A broken chain keeps the text of the records before the break:
        // they are whole and sound, and a page cut short (a spool file
        // written only in part) still yields what it holds. Only the records
        // after the break are lost.
        // A page read past the platform (cut short) is handed to it as the
        // chain goes, with its size put right.
        if ((gate.broken || !page) && !textsOnly) {
            page = PageUpToBreak(contents, gate);
            if (!page) return false;
        }
        std::vector<BYTE>().swap(contents);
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
    if (textsOnly) {
        std::vector<TextItem> items;
        items.reserve(textsOnly->size());
        for (const TextRecord& text : *textsOnly) {
            TextItem item;
            item.position = {text.x, text.y};
            item.text = TextOf(dc, text, [] {});
            items.push_back(std::move(item));
        }
        std::sort(items.begin(), items.end(), CompareTextItems);
        AssemblePageText(items, 0, false, PrinterLayoutLimits(context->printerDc.get()), g_leftMargin, pageText);
        return true;
    }
    // Every page starts from the state the first one saw.
    ScopedDcState pageState(dc);

    if (g_codeUnits.size() != kGlyphTableSize) {
        g_codeUnits.resize(kGlyphTableSize);
        for (std::size_t c = 0; c < kGlyphTableSize; ++c) g_codeUnits[c] = static_cast<char16_t>(c);
    }

    GlyphCacheScope cacheScope;
    PageMeasures measures(g_playEveryRecord ? nullptr : &context->measures);
    g_measureRuns = keepFormatting || g_playEveryRecord;
    std::vector<TextItem> items;
    PagePlay play{&items, &gate};
    if (!::EnumEnhMetaFile(dc, page.get(), PageRecordProc, &play, &context->frame) && !play.stoppedAtEnd) {
        Notify(u"Failed to EnumEnhMetaFile().", 0);
        return false;
    }
    std::sort(items.begin(), items.end(), CompareTextItems);

    std::int32_t fixedSpaceWidth = 0;
    LayoutLimits limits = PrinterLayoutLimits(context->printerDc.get());
    if (g_measureRuns) {
        if (!context->measuringFont) context->measuringFont = CreateMeasuringFont(dc);
        const HGDIOBJ font = context->measuringFont.get();
        // Selected only when something is not in the cache yet.
        std::optional<ScopedSelect> selectFont;
        auto measured = [&](const std::u16string& text) {
            return [&] {
                if (!selectFont) selectFont.emplace(dc, font);
                return MeasureWide(dc, text.data(), text.size());
            };
        };
        g_extents.clear();  // the enumeration has put the DC's scale back
        FontScaleExtents& fixed = ExtentsOf(dc, font);
        const std::u16string space(u" ");
        const Size32 fixedCell = Cached(fixed.wideSpace, measured(space));
        fixedSpaceWidth = fixedCell.cx;
        limits.paddingPerPage = PagePaddingBound(limits.lineBreaksPerGap, fixedCell);
        for (std::size_t i = 0; i < items.size(); ++i)
            if (g_playEveryRecord || FixedExtentUsed(items, i))
                items[i].fixedExtent = CachedText(fixed, TextForm::Utf16, items[i].text, measured(items[i].text));
    }
    AssemblePageText(items, fixedSpaceWidth, keepFormatting, limits, g_leftMargin, pageText);
    return true;
}

}  // namespace tlvr
