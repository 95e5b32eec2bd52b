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
#include <list>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace tlvr {

// Copies of the fonts a job's runs are drawn in, one per font description,
// made from the description the platform keeps for the page's font: the
// page's own font handles are never selected into the DC (each is realized
// anew when selected, the dearest thing a page would cost), and a copy
// measures and numbers its glyphs alike. Those used longest ago go beyond
// a count; none is ever held in a saved state of the DC.
class FontCopies {
public:
    // The copy of the font, selected into the DC.
    void Select(HDC dc, const std::string& description, const ENUMLOGFONTEXDVW& value) {
        HGDIOBJ copy = nullptr;
        if (const auto found = byDescription_.find(description); found != byDescription_.end()) {
            fonts_.splice(fonts_.begin(), fonts_, found->second);
            copy = fonts_.front().second.get();
        } else {
            if (fonts_.size() >= kCopies) {
                // Never delete the font the DC holds.
                if (::GetCurrentObject(dc, OBJ_FONT) == fonts_.back().second.get())
                    ::SelectObject(dc, ::GetStockObject(SYSTEM_FONT));
                byDescription_.erase(fonts_.back().first);
                fonts_.pop_back();
            }
            fonts_.emplace_front(description, UniqueGdiObject(::CreateFontIndirectExW(&value)));
            byDescription_.emplace(fonts_.front().first, fonts_.begin());
            copy = fonts_.front().second.get();
        }
        if (copy && ::GetCurrentObject(dc, OBJ_FONT) != copy) ::SelectObject(dc, copy);
    }

private:
    static constexpr std::size_t kCopies = 32;
    std::list<std::pair<std::string, UniqueGdiObject>> fonts_;  // most recently used first
    std::unordered_map<std::string_view, std::list<std::pair<std::string, UniqueGdiObject>>::iterator> byDescription_;
};

// The printer's settings and the DC that pages are played into. Members go
// in reverse order: the fonts before the DCs that may hold them, the DCs
// before the settings they were made with are unlocked and freed.
struct PrinterContext {
    UniqueGlobal settings;
    std::optional<ScopedGlobalLock> lockedSettings;  // locked while the DCs live
    UniqueDc printerDc;
    UniqueDc dc;  // the measuring DC
    RECT frame{};
    LayoutLimits limits;
    UniqueGdiObject measuringFont;  // the fixed-pitch font of the column layout, made when first needed
    FontCopies copies;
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
// name up to its end. Cleared here, so that one font has one description.
template <std::size_t N>
void ClearAfterName(WCHAR (&name)[N]) {
    std::size_t end = 0;
    while (end < N && name[end] != L'\0') ++end;
    for (std::size_t i = end; i < N; ++i) name[i] = L'\0';
}

// A font's whole stored description (every byte the platform gives back,
// its size first), as the font of a run; taken while its handle stands for
// it. Empty where the platform gave nothing.
struct FontDescription {
    std::string bytes;

    [[nodiscard]] ENUMLOGFONTEXDVW Value() const noexcept {
        ENUMLOGFONTEXDVW value{};
        if (bytes.size() > sizeof(int))
            std::copy_n(bytes.data() + sizeof(int), std::min(bytes.size() - sizeof(int), sizeof value),
                        reinterpret_cast<char*>(&value));
        return value;
    }
};

std::shared_ptr<const FontDescription> DescribeFont(HGDIOBJ font) {
    auto description = std::make_shared<FontDescription>();
    ENUMLOGFONTEXDVW value{};
    const int size = ::GetObjectW(font, sizeof value, &value);
    if (size <= 0 || static_cast<std::size_t>(size) > sizeof value) return description;
    ENUMLOGFONTEXW& names = value.elfEnumLogfontEx;
    ClearAfterName(names.elfLogFont.lfFaceName);
    ClearAfterName(names.elfFullName);
    ClearAfterName(names.elfStyle);
    ClearAfterName(names.elfScript);
    DESIGNVECTOR& axes = value.elfDesignVector;
    for (DWORD i = axes.dvNumAxes; i < MM_MAX_NUMAXES; ++i) axes.dvValues[i] = 0;
    AppendBytes(description->bytes, size);
    description->bytes.append(reinterpret_cast<const char*>(&value), static_cast<std::size_t>(size));
    return description;
}

// Everything of the DC's state besides the font that a measurement depends
// on: its scale (world transform, extents, mapping and graphics mode), the
// extra space between characters, the layout. Origins are left out: they
// move text, never size it.
std::string ScaleKey(HDC dc) {
    XFORM world{};
    SIZE window{}, viewport{};
    if (!::GetWorldTransform(dc, &world) || !::GetWindowExtEx(dc, &window) || !::GetViewportExtEx(dc, &viewport))
        return {};
    std::string key;
    for (const FLOAT m : {world.eM11, world.eM12, world.eM21, world.eM22}) AppendBytes(key, m);
    for (const LONG n : {window.cx, window.cy, viewport.cx, viewport.cy}) AppendBytes(key, n);
    for (const int n : {::GetMapMode(dc), ::GetGraphicsMode(dc), ::GetTextCharacterExtra(dc)}) AppendBytes(key, n);
    AppendBytes(key, ::GetLayout(dc));
    return key;
}

// Everything a run's measurements and glyph numbers depend on besides its
// text: the font's description, the DC's scale, the mapper flags (which
// steer which font the platform realizes). Two runs with one key measure
// alike, whatever handles the page gave its fonts.
std::string FontKey(const FontDescription& font, const std::string& scale, std::uint32_t mapperFlags) {
    if (font.bytes.empty() || scale.empty()) return {};
    std::string key = font.bytes + scale;
    AppendBytes(key, mapperFlags);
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

std::uint64_t Ticks() noexcept {
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    return static_cast<std::uint64_t>(now.QuadPart);
}

// Adds the time from its making to its end to a figure.
class TickCount {
public:
    explicit TickCount(std::uint64_t& total) noexcept : total_(total), start_(Ticks()) {}
    ~TickCount() { total_ += Ticks() - start_; }
    TickCount(const TickCount&) = delete;
    TickCount& operator=(const TickCount&) = delete;

private:
    std::uint64_t& total_;
    std::uint64_t start_;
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

// The job's measures under the key, counting a font at a scale the job had
// not seen; none where the key is empty or the cache is full.
FontMeasures* SharedMeasures(MeasureCache& cache, const std::string& key, ExtractionFigures& figures) {
    if (key.empty()) return nullptr;
    const std::size_t before = cache.Entries();
    FontMeasures* measures = cache.Entry(key);
    if (cache.Entries() > before) ++figures.fontScales;
    return measures;
}

// What the page's font of the moment measures at the DC's scale of the
// moment: valid until the page selects another font, the scale or the
// mapper flags change.
struct FontBinding {
    bool valid = false;
    std::shared_ptr<const std::string> key;
    FontMeasures* measures = nullptr;  // the job's, or the page's own where the job's cache has no room
};

// A run whose glyphs are to be read or whose extents are to be measured, in
// the font it was drawn in, once the runs of the same scale are all there:
// then each font is selected once for all of them.
struct PendingRun {
    std::size_t item = 0;  // in the page's items, as captured
    std::size_t text = 0;  // in the page's text records
    std::shared_ptr<const FontDescription> font;
    std::shared_ptr<const std::string> key;
    FontMeasures* measures = nullptr;
};

// The font and mapper flags a saved state of the page holds.
struct SavedFont {
    std::shared_ptr<const FontDescription> font;
    std::uint32_t mapperFlags = 0;
};

// One page's play through the enumeration of its played records: the state
// records are played into the DC, but the page's fonts are only noted (a
// selection, a saved and restored selection); runs are measured in copies
// of them.
struct PagePlay {
    PagePlay(PrinterContext& printerContext, MeasureCache& jobMeasures, GlyphIndexCache& jobGlyphIndexes,
             ExtractionFigures& jobFigures, const std::vector<PageText>& pageTexts,
             const std::vector<bool>& extentsRead, bool measureRuns)
        : printer(printerContext),
          measures(jobMeasures),
          glyphs(jobGlyphIndexes),
          figures(jobFigures),
          texts(pageTexts),
          needsExtent(extentsRead),
          measure(measureRuns) {}

    PrinterContext& printer;
    MeasureCache& measures;
    GlyphIndexCache& glyphs;
    ExtractionFigures& figures;
    const std::vector<PageText>& texts;
    const std::vector<bool>& needsExtent;  // by text: the layout reads its extent
    bool measure;                          // the layout reads the runs' extents
    std::vector<TextItem> items;
    std::size_t nextText = 0;
    std::uint32_t record = 0;                        // of the records handed over, header first
    HGDIOBJ baseFont = nullptr;                      // the DC's own font at the page's start
    std::shared_ptr<const FontDescription> current;  // the font the page has selected
    std::uint32_t mapperFlags = 0;
    std::vector<SavedFont> saved;  // by the page's played saves
    // The descriptions of the page's font handles while they stand for them,
    // and one of each description.
    std::unordered_map<HGDIOBJ, std::shared_ptr<const FontDescription>> descriptions;
    std::unordered_map<std::string, std::shared_ptr<const FontDescription>> sameDescriptions;
    std::string scale;  // the DC's, while known
    FontBinding binding;
    std::vector<PendingRun> pending;
    std::vector<std::unique_ptr<FontMeasures>> ownMeasures;  // the page's, kept while runs wait for them
    std::vector<wchar_t> codeUnits;                          // a block of code units to ask a font about
};

// Descriptions shared by all the handles of one font, so that runs are told
// apart by font without comparing descriptions; a page of many thousands of
// fonts shares only so many.
constexpr std::size_t kSharedDescriptions = 4096;

std::shared_ptr<const FontDescription> DescriptionOf(PagePlay& play, HGDIOBJ font) {
    auto& description = play.descriptions[font];
    if (!description) {
        auto made = DescribeFont(font);
        const auto same = play.sameDescriptions.find(made->bytes);
        if (same != play.sameDescriptions.end()) {
            description = same->second;
        } else {
            if (play.sameDescriptions.size() < kSharedDescriptions) play.sameDescriptions.emplace(made->bytes, made);
            description = std::move(made);
        }
    }
    return description;
}

FontBinding& Bound(HDC dc, PagePlay& play) {
    FontBinding& b = play.binding;
    if (b.valid) return b;
    if (play.scale.empty()) play.scale = ScaleKey(dc);
    b.key = std::make_shared<const std::string>(FontKey(*play.current, play.scale, play.mapperFlags));
    b.measures = SharedMeasures(play.measures, *b.key, play.figures);
    if (!b.measures) {
        play.ownMeasures.push_back(std::make_unique<FontMeasures>());
        b.measures = play.ownMeasures.back().get();
        ++play.figures.fontScales;
    }
    b.valid = true;
    return b;
}

// The font a run was drawn in, in the DC, to be measured or asked about.
void SelectFont(HDC dc, PagePlay& play, const FontDescription& font) {
    play.printer.copies.Select(dc, font.bytes, font.Value());
}

// A glyph run in the font it was drawn in, as characters.
std::u16string GlyphRunToText(HDC dc, PagePlay& play, const PendingRun& run, const std::u16string& glyphs) {
    const TickCount ticks(play.figures.glyphTicks);
    const bool temporary = IsTemporaryFontName(U16(run.font->Value().elfEnumLogfontEx.elfLogFont.lfFaceName));
    const std::uint64_t made = play.glyphs.Made();
    GlyphIndex scratch;
    // A font without a key (the platform told nothing of it) keeps no index.
    GlyphIndex& index = run.key->empty() ? scratch : play.glyphs.Index(*run.key);
    const GlyphFetch fetch = [&](std::uint32_t first, std::size_t count, std::uint16_t* out) {
        SelectFont(dc, play, *run.font);
        play.codeUnits.resize(count);
        for (std::size_t i = 0; i < count; ++i) play.codeUnits[i] = static_cast<wchar_t>(first + i);
        if (::GetGlyphIndicesW(dc, play.codeUnits.data(), static_cast<int>(count), out, 0) == GDI_ERROR)
            std::fill_n(out, count, std::uint16_t{0});
    };
    std::u16string text = GlyphsToText(glyphs, index, temporary, fetch);
    if (!run.key->empty()) play.glyphs.Settle();
    play.figures.glyphIndexes += play.glyphs.Made() - made + (run.key->empty() ? 1 : 0);
    play.figures.glyphs += glyphs.size();
    return text;
}

// The characters of an 8-bit or UTF-16 text record.
std::u16string TextOf(const TextRecord& record) {
    if (record.form == TextForm::Utf16) return std::u16string(UpToZero(record.units));
    std::string bytes(record.units.begin(), record.units.end());
    bytes.resize(std::min(bytes.size(), bytes.find('\0')));
    if (bytes.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_THREAD_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (n <= 0) return {};
    std::vector<wchar_t> wide(static_cast<std::size_t>(n));
    ::MultiByteToWideChar(CP_THREAD_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
    return U16(wide.data(), wide.size());
}

// One TextItem as its record gives it; its glyphs are read and its extents
// measured with the runs of its scale (below).
void CaptureText(HDC dc, PagePlay& play, std::size_t index) {
    const TextRecord& record = play.texts[index].text;
    TextItem item;
    item.position = {record.x, record.y};
    if (record.form != TextForm::Glyphs) item.text = TextOf(record);
    play.items.push_back(std::move(item));
    if (record.form == TextForm::Glyphs || play.measure) {
        const FontBinding& binding = Bound(dc, play);
        play.pending.push_back({play.items.size() - 1, index, play.current, binding.key, binding.measures});
    }
}

// The glyphs and extents of a run in its font. Only what the layout reads is
// measured: a run's own extent where another run shares its line, the space
// of its font wherever runs are measured.
void MeasureRun(HDC dc, PagePlay& play, const PendingRun& run) {
    const TextRecord& record = play.texts[run.text].text;
    TextItem& item = play.items[run.item];
    if (record.form == TextForm::Glyphs) item.text = GlyphRunToText(dc, play, run, record.units);
    if (!play.measure) return;
    FontMeasures& measures = *run.measures;
    auto measured = [&](auto measureNow) {
        return [&, measureNow] {
            SelectFont(dc, play, *run.font);
            return measureNow();
        };
    };
    const std::size_t count = record.units.size();
    const bool ansi = record.form == TextForm::Ansi;
    item.spaceExtent = ansi ? Cached(measures.ansiSpace, measured([dc] { return MeasureAnsi(dc, " ", 1); }))
                            : Cached(measures.wideSpace, measured([dc] { return MeasureWide(dc, u" ", 1); }));
    if (!play.needsExtent[run.text]) return;
    switch (record.form) {
    case TextForm::Ansi: {
        const std::string bytes(record.units.begin(), record.units.end());
        item.textExtent = count == 0 ? Cached(measures.ansiEmpty, measured([dc] { return MeasureAnsi(dc, "", 0); }))
                                     : CachedText(play.measures, measures, record.form, record.units,
                                                  measured([&] { return MeasureAnsi(dc, bytes.data(), count); }));
        break;
    }
    case TextForm::Utf16:
        item.textExtent = count == 0
                              ? Cached(measures.wideEmpty, measured([dc] { return MeasureWide(dc, u"", 0); }))
                              : CachedText(play.measures, measures, record.form, record.units,
                                           measured([&] { return MeasureWide(dc, record.units.data(), count); }));
        break;
    case TextForm::Glyphs:
        item.textExtent = count == 0 ? Cached(measures.glyphsEmpty, measured([dc] { return MeasureGlyphs(dc, {}); }))
                                     : CachedText(play.measures, measures, record.form, record.units,
                                                  measured([&] { return MeasureGlyphs(dc, record.units); }));
        break;
    }
}

// Reads and measures the runs waiting for their fonts while the DC still
// has their scale: font by font, each selected once for all its runs.
void MeasurePendingRuns(HDC dc, PagePlay& play) {
    std::stable_sort(play.pending.begin(), play.pending.end(),
                     [](const PendingRun& a, const PendingRun& b) { return a.font.get() < b.font.get(); });
    for (const PendingRun& run : play.pending) MeasureRun(dc, play, run);
    play.pending.clear();
    play.ownMeasures.clear();
    play.binding.valid = false;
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
    return TransformInvertible(m) && scale.window.cx != 0 && scale.window.cy != 0 && scale.viewport.cx != 0 &&
           scale.viewport.cy != 0;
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

// Notes what a played record does to the page's fonts, before it is played:
// a selection is only noted, never played; a saved state keeps the page's
// font (the DC's own font is held in the saved state, never a copy, so that
// a copy can go at any time); a restore takes it back; a font's handle,
// deleted or made anew, no longer stands for the font it was taken for.
bool NoteFonts(HDC dc, HANDLETABLE* handles, const ENHMETARECORD* record, PagePlay& play) {
    switch (record->iType) {
    case EMR_SELECTOBJECT: {
        // The gate passes only font selections: an entry of the table that
        // holds a font, or a stock font.
        const DWORD index = reinterpret_cast<const EMRSELECTOBJECT*>(record)->ihObject;
        const HGDIOBJ font = (index & 0x80000000u) ? ::GetStockObject(static_cast<int>(index & 0x7FFFFFFFu))
                                                   : handles->objectHandle[index];
        if (font) {
            play.current = DescriptionOf(play, font);
            play.binding.valid = false;
        }
        return false;
    }
    case EMR_SAVEDC:
        play.saved.push_back({play.current, play.mapperFlags});
        ::SelectObject(dc, play.baseFont);
        return true;
    case EMR_RESTOREDC: {
        // The gate passes only restores of states the page saved.
        const auto back = static_cast<std::size_t>(-reinterpret_cast<const EMRRESTOREDC*>(record)->iRelative);
        if (back >= 1 && back <= play.saved.size()) {
            const SavedFont state = play.saved[play.saved.size() - back];
            play.saved.resize(play.saved.size() - back);
            play.current = state.font;
            play.mapperFlags = state.mapperFlags;
        }
        return true;
    }
    case EMR_DELETEOBJECT:
        play.descriptions.erase(handles->objectHandle[reinterpret_cast<const EMRDELETEOBJECT*>(record)->ihObject]);
        return true;
    case EMR_SETMAPPERFLAGS:
        play.mapperFlags = reinterpret_cast<const EMRSETMAPPERFLAGS*>(record)->dwFlags;
        return true;
    default:
        return true;
    }
}

// Captures the text records drawn before the record handed over now.
void CaptureTextsBefore(HDC dc, PagePlay& play) {
    while (play.nextText < play.texts.size() && play.texts[play.nextText].after <= play.record)
        CaptureText(dc, play, play.nextText++);
}

// Whether a played record may change the scale or the mapper flags (moving
// an origin, saving the state, making or deleting a font does not).
bool ChangesMeasurements(DWORD type) noexcept {
    return type != EMR_SETWINDOWORGEX && type != EMR_SETVIEWPORTORGEX && type != EMR_SAVEDC &&
           type != EMR_EXTCREATEFONTINDIRECTW && type != EMR_DELETEOBJECT && type != EMR_SELECTOBJECT;
}

// The enumeration callback over the page's played records (the header
// first, the EOF record last): the text records between them are captured
// first, then the record is played.
int CALLBACK PlayRecord(HDC dc, HANDLETABLE* handles, const ENHMETARECORD* record, int handleCount, LPARAM context) {
    auto& play = *reinterpret_cast<PagePlay*>(context);
    try {
        if (play.record == 0) {
            play.baseFont = ::GetCurrentObject(dc, OBJ_FONT);
            play.current = DescriptionOf(play, play.baseFont);
        }
        CaptureTextsBefore(dc, play);
        const DWORD type = record->iType;
        if (type == EMR_EOF || (type != EMR_HEADER && ChangesMeasurements(type))) MeasurePendingRuns(dc, play);
    } catch (const std::bad_alloc&) {
        // Out of memory: stop here; the page then fails as an enumeration failure.
        return 0;
    }
    ++play.record;
    const DWORD type = record->iType;
    if (type == EMR_HEADER || type == EMR_EOF) return 1;
    ++play.figures.played;
    if (!NoteFonts(dc, handles, record, play)) return 1;
    if (ChangesMeasurements(type)) play.scale.clear();
    if (ChangesTheScale(type)) PlayKeepingTheScaleSound(dc, handles, record, handleCount);
    else (void)::PlayEnhMetaFileRecord(dc, handles, record, static_cast<UINT>(handleCount));
    // A handle made anew may be a value an earlier font had.
    if (type == EMR_EXTCREATEFONTINDIRECTW)
        play.descriptions.erase(
            handles->objectHandle[reinterpret_cast<const EMREXTCREATEFONTINDIRECTW*>(record)->ihFont]);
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

// By text record: whether the column layout may read its extent, which it
// does for a run followed on its line by another: one left of the line's
// rightmost run, or at that place with another run there too (runs of one
// place may come in either order).
std::vector<bool> ExtentsRead(const std::vector<PageText>& texts, bool keepFormatting) {
    std::vector<bool> read(texts.size(), false);
    if (!keepFormatting) return read;
    struct Rightmost {
        std::int32_t x;
        std::uint32_t runs;
    };
    std::unordered_map<std::int32_t, Rightmost> lines;
    for (const PageText& text : texts) {
        const auto [line, made] = lines.try_emplace(text.text.y, Rightmost{text.text.x, 0});
        if (text.text.x > line->second.x) line->second = {text.text.x, 0};
        if (text.text.x == line->second.x) ++line->second.runs;
        (void)made;
    }
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const Rightmost& line = lines[texts[i].text.y];
        read[i] = texts[i].text.x < line.x || line.runs > 1;
    }
    return read;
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
        answer =
            DocumentPropertiesWaiting(printer.get(), printerName, static_cast<DEVMODEW*>(lock.data()), DM_OUT_BUFFER);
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
    PageScan scan;
    if (!ReadPage(pagePath, scan)) return false;
    if (!printer_ && !MakePrinterContext()) return false;
    std::vector<TextItem> items;
    if (!CaptureTexts(scan, items)) return false;
    std::sort(items.begin(), items.end(), CompareTextItems);
    LayoutLimits limits = printer_->limits;
    const std::int32_t fixedSpaceWidth = keepFormatting_ ? MeasureInFixedFont(items, limits) : 0;
    const TickCount ticks(figures_.layoutTicks);
    AssemblePageText(items, fixedSpaceWidth, keepFormatting_, limits, leftMargin_, pageText);
    return true;
}

bool PageExtraction::ReadPage(const std::u16string& pagePath, PageScan& scan) {
    const TickCount ticks(figures_.readTicks);
    UniqueFile file(::CreateFileW(W(pagePath), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    LARGE_INTEGER size{};
    if (!file || !::GetFileSizeEx(file.get(), &size)) return false;
    readBuffer_.resize(kReadBufferBytes);
    FilePageBytes bytes(file.get(), static_cast<std::uint64_t>(size.QuadPart), readBuffer_);
    const PageLimits limits{budgets_.pagePlayedBytes, budgets_.pageTextBytes};
    switch (ScanPage(bytes, QueryLegacyMode(), limits, scan)) {
    case ScanOutcome::Scanned:
        figures_.records += scan.records;
        return true;
    case ScanOutcome::TooLarge:
        LogLine(FormatText(u"Page refused: its records hold more than a page may (%s).", {pagePath}));
        return false;
    case ScanOutcome::NoHeader:
    case ScanOutcome::Unreadable:
        return false;
    }
    return false;
}

bool PageExtraction::CaptureTexts(PageScan& scan, std::vector<TextItem>& items) {
    // The plain layout places runs by the positions their records store and
    // reads no extent. Unless a run is drawn as glyph indices (read through
    // the font of the moment), its text comes from the page's bytes alone,
    // and nothing is played; nor is anything where the page draws no text.
    if (scan.texts.empty() || (!keepFormatting_ && !scan.glyphRuns)) {
        items.reserve(scan.texts.size());
        for (const PageText& text : scan.texts) {
            TextItem item;
            item.position = {text.text.x, text.text.y};
            item.text = TextOf(text.text);
            items.push_back(std::move(item));
        }
        return true;
    }
    const TickCount ticks(figures_.playTicks);
    const HDC dc = printer_->dc.get();
    const std::vector<bool> needsExtent = ExtentsRead(scan.texts, keepFormatting_);
    // Every page starts from the state the first one saw.
    ScopedDcState pageState(dc);
    (void)::SetMapperFlags(dc, 0);
    UniqueEnhMetaFile played = PlayedRecords(scan);
    PagePlay play(*printer_, measures_, glyphs_, figures_, scan.texts, needsExtent, keepFormatting_);
    play.items.reserve(scan.texts.size());
    if (!played || !::EnumEnhMetaFile(dc, played.get(), PlayRecord, &play, &printer_->frame) ||
        play.nextText != scan.texts.size()) {
        Notify(u"Failed to EnumEnhMetaFile().", 0);
        return false;
    }
    items = std::move(play.items);
    return true;
}

std::int32_t PageExtraction::MeasureInFixedFont(std::vector<TextItem>& items, LayoutLimits& limits) {
    if (items.empty()) return 0;
    const TickCount ticks(figures_.fixedTicks);
    PrinterContext& printer = *printer_;
    const HDC dc = printer.dc.get();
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
    FontMeasures* fixed = SharedMeasures(measures_, FontKey(*DescribeFont(font), ScaleKey(dc), 0), figures_);
    if (!fixed) fixed = &own;
    const std::u16string space(u" ");
    const Size32 fixedCell = Cached(fixed->wideSpace, measured(space));
    limits.paddingPerPage = PagePaddingBound(limits.lineBreaksPerGap, fixedCell);
    for (std::size_t i = 0; i < items.size(); ++i)
        if (FixedExtentUsed(items, i))
            items[i].fixedExtent =
                CachedText(measures_, *fixed, TextForm::Utf16, items[i].text, measured(items[i].text));
    return fixedCell.cx;
}

}  // namespace tlvr
