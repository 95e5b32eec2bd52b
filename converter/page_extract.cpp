#include "page_extract.h"

#include "emf_gate.h"
#include "emf_text.h"
#include "log.h"
#include "printer.h"
#include "printer_limits.h"
#include "product.h"
#include "program.h"
#include "report.h"
#include "text.h"
#include "wide.h"

#include <algorithm>
#include <new>
#include <optional>

namespace tlvr {

// The printer's settings and the DC that pages are played into. Members go
// in reverse order: the DCs before the settings they were made with are
// unlocked and freed.
struct PrinterContext {
    UniqueGlobal settings;
    std::optional<ScopedGlobalLock> lockedSettings;  // locked while the DCs live
    UniqueDc printerDc;
    UniqueDc dc;  // the measuring DC
    RECT frame{};
    LayoutLimits limits;
    UniqueGdiObject measuringFont;  // the fixed-pitch font of the column layout, made when first needed
    // Mapper flags steer which font the platform realizes, and the DC cannot
    // be asked for them: once a page has set them, no later measurement or
    // glyph index in this DC is taken from or given to the job's caches.
    bool mapperFlagsSet = false;
};

namespace {

// A page file read as its records go, through a buffer kept from page to page.
class FilePageBytes final : public PageBytes {
public:
    FilePageBytes(HANDLE file, std::uint64_t size, std::vector<std::uint8_t>& buffer) noexcept
        : file_(file), remaining_(size), buffer_(buffer) {}

    [[nodiscard]] std::uint64_t Remaining() const noexcept override { return remaining_; }

    [[nodiscard]] bool Read(std::uint8_t* into, std::size_t count) override {
        if (count > remaining_) return false;
        while (count > 0) {
            if (at_ == held_ && !Fill()) return false;
            const std::size_t part = std::min(count, held_ - at_);
            std::copy_n(buffer_.data() + at_, part, into);
            at_ += part, into += part, count -= part, remaining_ -= part;
        }
        return true;
    }

    [[nodiscard]] bool Skip(std::uint64_t count) override {
        if (count > remaining_) return false;
        if (count <= held_ - at_) {
            at_ += static_cast<std::size_t>(count);
        } else {
            // Past what is held: the file moves on without reading the rest.
            LARGE_INTEGER move;
            move.QuadPart = static_cast<LONGLONG>(count - (held_ - at_));
            if (!::SetFilePointerEx(file_, move, nullptr, FILE_CURRENT)) return false;
            at_ = held_ = 0;
        }
        remaining_ -= count;
        return true;
    }

private:
    bool Fill() {
        const DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(buffer_.size(), remaining_));
        DWORD got = 0;
        if (!::ReadFile(file_, buffer_.data(), want, &got, nullptr) || got == 0) return false;
        at_ = 0;
        held_ = got;
        return true;
    }

    HANDLE file_;
    std::uint64_t remaining_;
    std::vector<std::uint8_t>& buffer_;
    std::size_t at_ = 0, held_ = 0;
};

// Most pages are read in one piece.
constexpr std::size_t kReadBufferBytes = std::size_t{256} << 10;

Size32 ToSize(const SIZE& s) { return {s.cx, s.cy}; }

template <typename T>
void AppendBytes(std::string& key, const T& value) {
    key.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Recorders store the names of a font in fixed-size fields and leave what
// follows a name's end as it was in their memory; the platform reads each
// name up to its end. Cleared here, so that one font has one key.
template <std::size_t N>
void ClearAfterName(WCHAR (&name)[N]) {
    std::size_t end = 0;
    while (end < N && name[end] != L'\0') ++end;
    for (std::size_t i = end; i < N; ++i) name[i] = L'\0';
}

// Everything besides the text that a measurement in the DC depends on: the
// font's whole stored description (every byte the platform gives back) and
// the DC's scale. Origins are left out: they move text, never size it. Two
// fonts with the same key measure and number their glyphs alike, whatever
// handles the platform gave them.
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

Size32 MeasureWide(HDC dc, const char16_t* text, std::size_t count) {
    SIZE size{0, 0};
    if (!::GetTextExtentPoint32W(dc, W(text), static_cast<int>(count), &size)) size = {0, 0};
    return ToSize(size);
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

template <typename Measure>
Size32 Cached(std::optional<Size32>& slot, Measure measure) {
    if (!slot) slot = measure();
    return *slot;
}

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

// What a font handle stands for while no played record may change the scale
// or what the handle stands for (only played records change the DC; a font
// deleted and its handle value handed out again lies on the far side of a
// played deletion). Its measures are the job's where they can be shared,
// else the page's own; its glyph index is kept under `glyphKey`, in the job's
// cache where shared, else in the page's.
struct FontBinding {
    HGDIOBJ font = nullptr;
    FontMeasures* measures = nullptr;
    std::string glyphKey;
    bool shared = false;
};

// One page's play through the enumeration of its played records.
struct PagePlay {
    PagePlay(PrinterContext& printerContext, MeasureCache& jobMeasures, GlyphIndexCache& jobGlyphIndexes,
             ExtractionFigures& jobFigures, const std::vector<PageText>& pageTexts, bool measureRuns,
             std::size_t pageGlyphIndexBytes)
        : printer(printerContext),
          measures(jobMeasures),
          jobGlyphs(jobGlyphIndexes),
          figures(jobFigures),
          texts(pageTexts),
          measure(measureRuns),
          pageGlyphs(pageGlyphIndexBytes) {}

    PrinterContext& printer;
    MeasureCache& measures;
    GlyphIndexCache& jobGlyphs;
    ExtractionFigures& figures;
    const std::vector<PageText>& texts;
    bool measure;  // the layout reads the runs' extents
    std::vector<TextItem> items;
    std::size_t nextText = 0;
    std::uint32_t record = 0;  // of the records handed over, header first
    // A font selection not yet played: selecting is the dearest thing played,
    // and most selections are undone before any text is drawn. It is played
    // before anything else is played or measured.
    const ENHMETARECORD* pendingSelect = nullptr;
    HGDIOBJ pendingFont = nullptr;
    std::vector<FontBinding> bindings;
    std::vector<std::unique_ptr<FontMeasures>> ownMeasures;  // the page's, ended with the page
    GlyphIndexCache pageGlyphs;
    std::uint64_t bindingsMade = 0;
    std::vector<wchar_t> codeUnits;  // a block of code units to ask a font about
};

// The job's measures under the key where they can be shared, counting a font
// at a scale the job had not seen; else none.
FontMeasures* SharedMeasures(MeasureCache& cache, const PrinterContext& printer, const std::string& key,
                             ExtractionFigures& figures) {
    if (key.empty() || printer.mapperFlagsSet) return nullptr;
    const std::size_t before = cache.Entries();
    FontMeasures* measures = cache.Entry(key);
    if (cache.Entries() > before) ++figures.fontScales;
    return measures;
}

// Forgets what the font handles stood for: a played record may have changed
// the scale or what a handle stands for.
void Unbind(PagePlay& play) {
    play.bindings.clear();
    play.ownMeasures.clear();
}

FontBinding& BindingOf(PagePlay& play, HDC dc, HGDIOBJ font) {
    for (FontBinding& b : play.bindings)
        if (b.font == font) return b;
    FontBinding binding;
    binding.font = font;
    std::string key = FontAndScaleKey(dc, font);
    binding.measures = SharedMeasures(play.measures, play.printer, key, play.figures);
    binding.shared = binding.measures != nullptr;
    if (binding.shared) {
        binding.glyphKey = std::move(key);
    } else {
        play.ownMeasures.push_back(std::make_unique<FontMeasures>());
        binding.measures = play.ownMeasures.back().get();
        binding.glyphKey = std::to_string(++play.bindingsMade);
        ++play.figures.fontScales;
    }
    play.bindings.push_back(std::move(binding));
    return play.bindings.back();
}

template <typename Measure>
Size32 CachedText(MeasureCache& cache, FontMeasures& measures, TextForm form, const std::u16string& units,
                  Measure measure) {
    std::u16string key;
    key.reserve(units.size() + 1);
    key.push_back(static_cast<char16_t>(form));
    key.append(units);
    if (const auto found = measures.texts.find(key); found != measures.texts.end()) return found->second;
    const Size32 size = measure();
    cache.Keep(measures, std::move(key), size);
    return size;
}

// Plays a font selection held back so far, unless that font is selected
// already: selecting it again would change nothing.
void PlayPendingSelect(HDC dc, HANDLETABLE* handles, int handleCount, PagePlay& play) {
    if (!play.pendingSelect) return;
    if (play.pendingFont != ::GetCurrentObject(dc, OBJ_FONT))
        (void)::PlayEnhMetaFileRecord(dc, handles, play.pendingSelect, static_cast<UINT>(handleCount));
    play.pendingSelect = nullptr;
}

// A glyph run in the font of the moment, as characters.
std::u16string GlyphRunToText(HDC dc, PagePlay& play, const std::u16string& glyphs) {
    const HGDIOBJ font = ::GetCurrentObject(dc, OBJ_FONT);
    LOGFONTW logFont{};
    (void)::GetObjectW(font, sizeof logFont, &logFont);
    const bool temporary = IsTemporaryFontName(U16(logFont.lfFaceName));

    LARGE_INTEGER start, end;
    ::QueryPerformanceCounter(&start);
    const FontBinding& binding = BindingOf(play, dc, font);
    GlyphIndexCache& cache = binding.shared ? play.jobGlyphs : play.pageGlyphs;
    const std::uint64_t made = cache.Made();
    GlyphIndex& index = cache.Index(binding.glyphKey);
    const GlyphFetch fetch = [&](std::uint32_t first, std::size_t count, std::uint16_t* out) {
        play.codeUnits.resize(count);
        for (std::size_t i = 0; i < count; ++i) play.codeUnits[i] = static_cast<wchar_t>(first + i);
        if (::GetGlyphIndicesW(dc, play.codeUnits.data(), static_cast<int>(count), out, 0) == GDI_ERROR)
            std::fill_n(out, count, std::uint16_t{0});
    };
    std::u16string text = GlyphsToText(glyphs, index, temporary, fetch);
    cache.Settle();
    play.figures.glyphIndexes += cache.Made() - made;
    ::QueryPerformanceCounter(&end);
    play.figures.glyphTicks += static_cast<std::uint64_t>(end.QuadPart - start.QuadPart);
    play.figures.glyphs += glyphs.size();
    return text;
}

// The characters of a text record; a glyph run is read through the font of
// the moment, so `ready` plays what is held back first.
template <typename Ready>
std::u16string TextOf(HDC dc, PagePlay* play, const TextRecord& record, Ready ready) {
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
        return play ? GlyphRunToText(dc, *play, record.units) : std::u16string();
    }
    return {};
}

// One TextItem, measured in the DC as earlier records left it; `ready` plays
// what is held back before the DC is asked anything. Without `measure` (the
// plain layout places runs by their order alone and reads no extent) nothing
// is measured.
template <typename Ready>
TextItem CaptureText(HDC dc, PagePlay& play, HGDIOBJ font, const TextRecord& record, Ready ready) {
    TextItem item;
    item.position = {record.x, record.y};
    item.text = TextOf(dc, &play, record, ready);
    if (!play.measure) return item;
    const std::size_t count = record.units.size();
    FontMeasures& measures = *BindingOf(play, dc, font).measures;
    auto measured = [&ready](auto measureNow) {
        return [&ready, measureNow] {
            ready();
            return measureNow();
        };
    };
    auto run = [&](auto measureNow) {
        return CachedText(play.measures, measures, record.form, record.units, measured(measureNow));
    };
    switch (record.form) {
    case TextForm::Ansi: {
        const std::string bytes(record.units.begin(), record.units.end());
        item.textExtent = count == 0 ? Cached(measures.ansiEmpty, measured([dc] { return MeasureAnsi(dc, "", 0); }))
                                     : run([&] { return MeasureAnsi(dc, bytes.data(), count); });
        item.spaceExtent = Cached(measures.ansiSpace, measured([dc] { return MeasureAnsi(dc, " ", 1); }));
        break;
    }
    case TextForm::Utf16:
        item.textExtent = count == 0 ? Cached(measures.wideEmpty, measured([dc] { return MeasureWide(dc, u"", 0); }))
                                     : run([&] { return MeasureWide(dc, record.units.data(), count); });
        item.spaceExtent = Cached(measures.wideSpace, measured([dc] { return MeasureWide(dc, u" ", 1); }));
        break;
    case TextForm::Glyphs:
        item.textExtent = count == 0 ? Cached(measures.glyphsEmpty, measured([dc] { return MeasureGlyphs(dc, {}); }))
                                     : run([&] { return MeasureGlyphs(dc, record.units); });
        item.spaceExtent = Cached(measures.wideSpace, measured([dc] { return MeasureWide(dc, u" ", 1); }));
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

// Captures the text records drawn before the record handed over now.
void CaptureTextsBefore(HDC dc, HANDLETABLE* handles, int handleCount, PagePlay& play) {
    while (play.nextText < play.texts.size() && play.texts[play.nextText].after <= play.record) {
        const TextRecord& text = play.texts[play.nextText++].text;
        const HGDIOBJ font = play.pendingSelect ? play.pendingFont : ::GetCurrentObject(dc, OBJ_FONT);
        play.items.push_back(
            CaptureText(dc, play, font, text, [&] { PlayPendingSelect(dc, handles, handleCount, play); }));
    }
}

// The enumeration callback over the page's played records (the header
// first, the EOF record last): the text records between them are captured
// first, then the record is played.
int CALLBACK PlayRecord(HDC dc, HANDLETABLE* handles, const ENHMETARECORD* record, int handleCount, LPARAM context) {
    auto& play = *reinterpret_cast<PagePlay*>(context);
    try {
        CaptureTextsBefore(dc, handles, handleCount, play);
    } catch (const std::bad_alloc&) {
        // Out of memory: stop here; the page then fails as an enumeration failure.
        return 0;
    }
    ++play.record;
    const DWORD type = record->iType;
    if (type == EMR_HEADER || type == EMR_EOF) return 1;
    ++play.figures.played;
    if (type == EMR_SELECTOBJECT) {
        // The gate passes only font selections: an entry of the table that
        // holds a font, or a stock font.
        const DWORD index = reinterpret_cast<const EMRSELECTOBJECT*>(record)->ihObject;
        const HGDIOBJ font = (index & 0x80000000u) ? ::GetStockObject(static_cast<int>(index & 0x7FFFFFFFu))
                                                   : handles->objectHandle[index];
        if (font) {
            play.pendingSelect = record;
            play.pendingFont = font;
            return 1;
        }
    }
    PlayPendingSelect(dc, handles, handleCount, play);
    // Moving an origin or saving the state changes no extent; anything else
    // played may change the scale or the font.
    if (type != EMR_SELECTOBJECT && type != EMR_SETWINDOWORGEX && type != EMR_SETVIEWPORTORGEX && type != EMR_SAVEDC)
        Unbind(play);
    if (type == EMR_SETMAPPERFLAGS) play.printer.mapperFlagsSet = true;
    if (ChangesTheScale(type)) {
        PlayKeepingTheScaleSound(dc, handles, record, handleCount);
        return 1;
    }
    (void)::PlayEnhMetaFileRecord(dc, handles, record, static_cast<UINT>(handleCount));
    return 1;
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

// The page's played records as a metafile of their own: its header (with
// its sizes put right), the played records, an EOF record.
UniqueEnhMetaFile PlayedRecords(PageScan& scan) {
    const std::uint32_t eof[] = {kEmrEof, 20, 0, 16, 20};  // no palette entries
    const auto* eofBytes = reinterpret_cast<const std::uint8_t*>(eof);
    scan.played.insert(scan.played.end(), eofBytes, eofBytes + sizeof eof);
    const std::uint32_t total = static_cast<std::uint32_t>(scan.played.size());
    const std::uint32_t count = scan.playedRecords + 1;
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&total), 4, scan.played.begin() + 48);  // nBytes
    std::copy_n(reinterpret_cast<const std::uint8_t*>(&count), 4, scan.played.begin() + 52);  // nRecords
    return UniqueEnhMetaFile(::SetEnhMetaFileBits(total, scan.played.data()));
}

}  // namespace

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

PageExtraction::PageExtraction(bool keepFormatting, const ExtractionBudgets& budgets)
    : keepFormatting_(keepFormatting),
      budgets_(budgets),
      measures_(budgets.measureBytes),
      glyphs_(budgets.glyphIndexBytes) {}

PageExtraction::~PageExtraction() = default;

bool PageExtraction::MakePrinterContext() {
    const std::u16string printerName(kProductWord);
    auto context = std::make_unique<PrinterContext>();
    if (!GetPrinterDefaults(printerName, context->settings)) {
        Notify(u"Source printer device is unavailable.", 0xF052);
        return false;
    }
    context->lockedSettings.emplace(context->settings.get());
    context->printerDc =
        CreatePrinterDcWaiting(printerName, static_cast<const DEVMODEW*>(context->lockedSettings->data()));
    // Without a printer DC this is a screen-compatible DC; the page is extracted all the same.
    context->dc.reset(::CreateCompatibleDC(context->printerDc.get()));
    context->frame = {0, 0, ::GetDeviceCaps(context->dc.get(), HORZRES), ::GetDeviceCaps(context->dc.get(), VERTRES)};
    context->limits = PrinterLayoutLimits(context->printerDc.get());
    printer_ = std::move(context);
    return true;
}

bool PageExtraction::ExtractPageText(const std::u16string& pagePath, std::u16string& pageText) {
    const bool legacyMode = QueryLegacyMode();
    // The page's records, read once from its bytes.
    PageScan scan;
    {
        UniqueFile file(::CreateFileW(W(pagePath), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        LARGE_INTEGER size{};
        if (!file || !::GetFileSizeEx(file.get(), &size)) return false;
        readBuffer_.resize(kReadBufferBytes);
        FilePageBytes bytes(file.get(), static_cast<std::uint64_t>(size.QuadPart), readBuffer_);
        const PageLimits limits{budgets_.pagePlayedBytes, budgets_.pageTextBytes};
        switch (ScanPage(bytes, legacyMode, limits, scan)) {
        case ScanOutcome::Scanned: break;
        case ScanOutcome::TooLarge:
            LogLine(FormatText(u"Page refused: its records hold more than a page may (%s).", {pagePath}));
            return false;
        case ScanOutcome::NoHeader:
        case ScanOutcome::Unreadable: return false;
        }
    }
    figures_.records += scan.records;
    if (!printer_ && !MakePrinterContext()) return false;
    PrinterContext& printer = *printer_;
    const HDC dc = printer.dc.get();

    std::vector<TextItem> items;
    // The plain layout places runs by the positions their records store and
    // reads no extent. Unless a run is drawn as glyph indices (read through
    // the font of the moment), its text comes from the page's bytes alone,
    // and nothing is played; nor is anything where the page draws no text.
    if (scan.texts.empty() || (!keepFormatting_ && !scan.glyphRuns)) {
        items.reserve(scan.texts.size());
        for (const PageText& text : scan.texts) {
            TextItem item;
            item.position = {text.text.x, text.text.y};
            item.text = TextOf(dc, nullptr, text.text, [] {});
            items.push_back(std::move(item));
        }
    } else {
        // Every page starts from the state the first one saw.
        ScopedDcState pageState(dc);
        UniqueEnhMetaFile played = PlayedRecords(scan);
        PagePlay play(printer, measures_, glyphs_, figures_, scan.texts, keepFormatting_, budgets_.pageGlyphIndexBytes);
        play.items.reserve(scan.texts.size());
        if (!played || !::EnumEnhMetaFile(dc, played.get(), PlayRecord, &play, &printer.frame) ||
            play.nextText != scan.texts.size()) {
            Notify(u"Failed to EnumEnhMetaFile().", 0);
            return false;
        }
        items = std::move(play.items);
    }
    std::sort(items.begin(), items.end(), CompareTextItems);

    std::int32_t fixedSpaceWidth = 0;
    LayoutLimits limits = printer.limits;
    if (keepFormatting_ && !items.empty()) {
        if (!printer.measuringFont) printer.measuringFont = CreateMeasuringFont(dc);
        const HGDIOBJ font = printer.measuringFont.get();
        // Selected only when something is not in the cache yet.
        std::optional<ScopedSelect> selectFont;
        auto measured = [&](const std::u16string& text) {
            return [&] {
                if (!selectFont) selectFont.emplace(dc, font);
                return MeasureWide(dc, text.data(), text.size());
            };
        };
        FontMeasures own;
        FontMeasures* fixed = SharedMeasures(measures_, printer, FontAndScaleKey(dc, font), figures_);
        if (!fixed) fixed = &own;
        const std::u16string space(u" ");
        const Size32 fixedCell = Cached(fixed->wideSpace, measured(space));
        fixedSpaceWidth = fixedCell.cx;
        limits.paddingPerPage = PagePaddingBound(limits.lineBreaksPerGap, fixedCell);
        for (std::size_t i = 0; i < items.size(); ++i)
            if (FixedExtentUsed(items, i))
                items[i].fixedExtent = CachedText(measures_, *fixed, TextForm::Utf16, items[i].text, measured(items[i].text));
    }
    AssemblePageText(items, fixedSpaceWidth, keepFormatting_, limits, leftMargin_, pageText);
    return true;
}

}  // namespace tlvr
