#include "emf_gate.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tlvr {
namespace {

std::uint32_t U32At(const std::uint8_t* p, std::size_t offset) noexcept {
    p += offset;
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

constexpr std::uint32_t kEmfSignature = 0x464D4520;  // " EMF"
constexpr std::uint32_t kMwtIdentity = 1;
// Stock objects are selected as 0x80000000 | number. The fonts among them:
// OEM_FIXED_FONT (10) to DEVICE_DEFAULT_FONT (14), SYSTEM_FIXED_FONT (16)
// and DEFAULT_GUI_FONT (17); the others are pens, brushes and the palette.
constexpr std::uint32_t kStockFlag = 0x80000000u;
constexpr bool IsStockFont(std::uint32_t number) noexcept {
    return (number >= 10 && number <= 14) || number == 16 || number == 17;
}

// Records that make an object other than a font at the index at offset 8:
// pens, brushes, palettes, colour spaces. They are never played, but the
// entry they fill no longer holds a font.
constexpr std::uint32_t kMakesOtherObject[] = {38, 39, 49, 93, 94, 95, 99, 122};

// How a record uses an entry of the object table.
enum class HandleUse : std::uint8_t {
    None,
    Create,  // makes a font at this index: 1 <= index < handle count
    Select,  // an index holding a font, or a stock font
    Delete,  // an index holding a font; stock objects are never deleted
};

enum class Extra : std::uint8_t {
    None,
    Header,           // the EMF signature
    Extent,           // the two 32-bit numbers at 8 and 12 are not 0
    Scale,            // the four 32-bit numbers at 8 to 20 are not 0
    SetTransform,     // the XFORM at 8 is finite and invertible
    ModifyTransform,  // the same unless the mode at 32 is the identity
    SaveState,
    RestoreState,  // a negative count of states that the page itself saved
};

// A byte range inside the record, given by an offset field and a count
// field; absent when the record is too short to hold the offset field (the
// header's later fields are optional).
struct Span {
    std::uint8_t offsetField = 0;
    std::uint8_t countField = 0;
    std::uint8_t unit = 0;  // bytes per counted element; 0 = no span
};

struct GateRow {
    std::uint32_t type;
    std::uint32_t minSize;  // the type's fixed part, type and size fields included
    HandleUse handle;
    std::uint8_t handleField;
    Extra extra;
    std::array<Span, 2> spans;
};

// Every record type that may be played, with the checks that make it safe to
// hand to the platform. Offsets are from the start of the record.
constexpr GateRow kRows[] = {
    // Header: description (nDescription 60, offDescription 64, UTF-16) and
    // pixel format (cbPixelFormat 88, offPixelFormat 92) inside the record.
    {kEmrHeader, 88, HandleUse::None, 0, Extra::Header, {{{64, 60, 2}, {92, 88, 1}}}},
    {9, 16, HandleUse::None, 0, Extra::Extent, {}},            // EMR_SETWINDOWEXTEX
    {10, 16, HandleUse::None, 0, Extra::None, {}},             // EMR_SETWINDOWORGEX
    {11, 16, HandleUse::None, 0, Extra::Extent, {}},           // EMR_SETVIEWPORTEXTEX
    {12, 16, HandleUse::None, 0, Extra::None, {}},             // EMR_SETVIEWPORTORGEX
    {16, 12, HandleUse::None, 0, Extra::None, {}},             // EMR_SETMAPPERFLAGS
    {17, 12, HandleUse::None, 0, Extra::None, {}},             // EMR_SETMAPMODE
    {31, 24, HandleUse::None, 0, Extra::Scale, {}},            // EMR_SCALEVIEWPORTEXTEX
    {32, 24, HandleUse::None, 0, Extra::Scale, {}},            // EMR_SCALEWINDOWEXTEX
    {33, 8, HandleUse::None, 0, Extra::SaveState, {}},         // EMR_SAVEDC
    {34, 12, HandleUse::None, 0, Extra::RestoreState, {}},     // EMR_RESTOREDC
    {35, 32, HandleUse::None, 0, Extra::SetTransform, {}},     // EMR_SETWORLDTRANSFORM
    {36, 36, HandleUse::None, 0, Extra::ModifyTransform, {}},  // EMR_MODIFYWORLDTRANSFORM
    {37, 12, HandleUse::Select, 8, Extra::None, {}},           // EMR_SELECTOBJECT
    {40, 12, HandleUse::Delete, 8, Extra::None, {}},           // EMR_DELETEOBJECT
    {82, 8 + 4 + 92, HandleUse::Create, 8, Extra::None, {}},   // EMR_EXTCREATEFONTINDIRECTW (LOGFONTW)
};

constexpr std::size_t kTypeSlots = 128;
constexpr std::uint8_t kNoRow = 0xFF;

constexpr std::array<std::uint8_t, kTypeSlots> MakeRowIndex() {
    std::array<std::uint8_t, kTypeSlots> index{};
    for (auto& slot : index) slot = kNoRow;
    for (std::size_t i = 0; i < sizeof kRows / sizeof kRows[0]; ++i)
        index[kRows[i].type] = static_cast<std::uint8_t>(i);
    return index;
}
constexpr std::array<std::uint8_t, kTypeSlots> kRowIndex = MakeRowIndex();

const GateRow* RowOf(std::uint32_t type) noexcept {
    if (type >= kTypeSlots || kRowIndex[type] == kNoRow) return nullptr;
    return &kRows[kRowIndex[type]];
}

// Index 0 of the object table is the metafile itself: selecting, replacing
// or deleting it is never meant.
bool InTable(std::uint32_t index, const GateState& state) noexcept { return index >= 1 && index < state.handleCount; }

// Checks the record's use of the object table and keeps track of the fonts.
bool HandleSound(HandleUse use, std::uint32_t index, GateState& state) {
    switch (use) {
    case HandleUse::None:
        return true;
    case HandleUse::Create:
        // A font made into an entry that still holds one would leave the
        // earlier font to the platform for good: enough such records exhaust
        // its objects, and later pages of the job come out different. The
        // record is refused; the entry keeps its font.
        if (!InTable(index, state) || state.fonts[index]) return false;
        state.fonts[index] = true;
        return true;
    case HandleUse::Select:
        if (index & kStockFlag) return IsStockFont(index & ~kStockFlag);
        return InTable(index, state) && state.fonts[index];
    case HandleUse::Delete: {
        if (!InTable(index, state) || !state.fonts[index]) return false;
        state.fonts[index] = false;
        return true;
    }
    }
    return false;
}

float F32At(const std::uint8_t* p, std::size_t offset) noexcept {
    const std::uint32_t bits = U32At(p, offset);
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The XFORM (six floats) at `offset`.
bool TransformSound(const std::uint8_t* record, std::size_t offset) noexcept {
    float m[6];
    for (std::size_t i = 0; i < 6; ++i) m[i] = F32At(record, offset + 4 * i);
    return TransformInvertible(m);
}

bool SpanSound(const Span& span, const std::uint8_t* record, std::size_t size) noexcept {
    if (span.unit == 0 || size < span.offsetField + 4u) return true;
    const std::uint64_t offset = U32At(record, span.offsetField);
    const std::uint64_t bytes = static_cast<std::uint64_t>(U32At(record, span.countField)) * span.unit;
    if (bytes == 0) return true;
    return offset <= size && bytes <= size - offset;
}

}  // namespace

bool TransformInvertible(const float (&m)[6]) noexcept {
    for (const float f : m)
        if (!std::isfinite(f)) return false;
    const float determinant = m[0] * m[3] - m[1] * m[2];
    return std::isfinite(determinant) && determinant != 0.0f && std::isfinite(1.0f / determinant);
}

bool MayPlayRecord(const std::uint8_t* record, std::size_t size, GateState& state) {
    if (record == nullptr || size < 8) return false;
    const std::uint32_t type = U32At(record, 0);
    const GateRow* row = RowOf(type);
    if (row == nullptr) {
        for (std::uint32_t other : kMakesOtherObject)
            if (type == other && size >= 12 && InTable(U32At(record, 8), state)) state.fonts[U32At(record, 8)] = false;
        return false;
    }
    if (size < row->minSize) return false;
    for (const Span& span : row->spans)
        if (!SpanSound(span, record, size)) return false;
    switch (row->extra) {
    case Extra::None:
        break;
    case Extra::Header:
        if (U32At(record, 40) != kEmfSignature) return false;
        break;
    case Extra::Extent:
        // A zero extent makes the mapping a division by zero.
        if (U32At(record, 8) == 0 || U32At(record, 12) == 0) return false;
        break;
    case Extra::Scale:
        if (U32At(record, 8) == 0 || U32At(record, 12) == 0 || U32At(record, 16) == 0 || U32At(record, 20) == 0)
            return false;
        break;
    case Extra::SetTransform:
        if (!TransformSound(record, 8)) return false;
        break;
    case Extra::ModifyTransform:
        if (U32At(record, 32) != kMwtIdentity && !TransformSound(record, 8)) return false;
        break;
    case Extra::SaveState:
        if (state.savedStates >= kMaxSavedStates) {
            ++state.skippedSaves;
            return false;
        }
        ++state.savedStates;
        break;
    case Extra::RestoreState: {
        // A restore counts back from the latest state; one that is not
        // negative or reaches past what this page saved would take the DC
        // back to a state of the caller's.
        const std::int64_t relative = static_cast<std::int32_t>(U32At(record, 8));
        if (relative >= 0) return false;
        // The latest saves were not played: a restore of those only is not
        // either. One reaching past them would need a count of its own; it
        // is refused, and the DC stays at the deepest state played.
        if (state.skippedSaves > 0) {
            if (-relative <= static_cast<std::int64_t>(state.skippedSaves))
                state.skippedSaves -= static_cast<std::uint32_t>(-relative);
            return false;
        }
        if (-relative > static_cast<std::int64_t>(state.savedStates)) return false;
        state.savedStates -= static_cast<std::uint32_t>(-relative);
        break;
    }
    }
    return HandleSound(row->handle, row->handle == HandleUse::None ? 0 : U32At(record, row->handleField), state);
}

bool MemoryPageBytes::Read(std::uint8_t* into, std::size_t count) {
    if (count > size_ - at_) return false;
    if (count > 0) std::memcpy(into, bytes_ + at_, count);
    at_ += count;
    return true;
}

bool MemoryPageBytes::Skip(std::uint64_t count) {
    if (count > size_ - at_) return false;
    at_ += static_cast<std::size_t>(count);
    return true;
}

namespace {

constexpr bool IsTextRecord(std::uint32_t type) noexcept {
    return type == kEmrExtTextOutA || type == kEmrExtTextOutW || type == kEmrSmallTextOut;
}

// The bytes of a record the gate reads: the whole of a record that may be
// played, the index of one that makes another object, nothing of the rest.
std::size_t GateReach(std::uint32_t type, std::uint32_t size) noexcept {
    if (RowOf(type) != nullptr) return size;
    for (const std::uint32_t other : kMakesOtherObject)
        if (type == other) return size >= 12 ? 12 : 0;
    return 0;
}

}  // namespace

ScanOutcome ScanPage(PageBytes& bytes, bool legacyMode, const PageLimits& limits, PageScan& scan,
                     std::vector<GatedRecord>* records) {
    scan.played.clear();
    scan.playedRecords = 0;
    scan.texts.clear();
    scan.glyphRuns = false;
    scan.broken = true;
    scan.records = 0;
    scan.handleCount = 0;
    std::uint8_t head[8];
    if (bytes.Remaining() < 88 || !bytes.Read(head, 8)) return ScanOutcome::NoHeader;
    const std::uint32_t headerSize = U32At(head, 4);
    if (U32At(head, 0) != kEmrHeader || headerSize < 88 || headerSize % 4 != 0 || headerSize - 8 > bytes.Remaining())
        return ScanOutcome::NoHeader;
    if (headerSize > limits.playedBytes) return ScanOutcome::TooLarge;
    scan.played.assign(head, head + 8);
    scan.played.resize(headerSize);
    if (!bytes.Read(scan.played.data() + 8, headerSize - 8)) return ScanOutcome::Unreadable;
    if (U32At(scan.played.data(), 40) != kEmfSignature) return ScanOutcome::NoHeader;
    scan.handleCount = static_cast<std::uint32_t>(scan.played[56] | scan.played[57] << 8);
    GateState state(scan.handleCount);
    if (records) records->push_back({kEmrHeader, headerSize, MayPlayRecord(scan.played.data(), headerSize, state)});
    scan.playedRecords = 1;
    scan.records = 1;

    std::size_t textBytes = 0;
    std::vector<std::uint8_t> text;
    while (bytes.Remaining() >= 8) {
        if (!bytes.Read(head, 8)) return ScanOutcome::Unreadable;
        const std::uint32_t type = U32At(head, 0), size = U32At(head, 4);
        if (size < 8 || size % 4 != 0 || size - 8 > bytes.Remaining()) break;
        ++scan.records;
        GatedRecord gated{type, size, false};
        if (type == kEmrEof) {
            if (records) records->push_back(gated);
            scan.broken = false;
            break;
        }
        std::uint64_t skipped = size - 8;
        if (IsTextRecord(type)) {
            const std::size_t fixed = std::min<std::size_t>(size, 56);
            text.assign(head, head + 8);
            text.resize(fixed);
            if (!bytes.Read(text.data() + 8, fixed - 8)) return ScanOutcome::Unreadable;
            // What decoding reads beyond the fixed fields already read.
            const std::size_t reach = std::max(fixed, TextRecordReach(text.data(), fixed));
            if (reach - fixed > limits.textBytes - textBytes) return ScanOutcome::TooLarge;
            text.resize(reach);
            if (!bytes.Read(text.data() + fixed, reach - fixed)) return ScanOutcome::Unreadable;
            skipped = size - reach;
            if (std::optional<TextRecord> decoded = DecodeTextRecordHead(text.data(), reach, legacyMode)) {
                const std::size_t cost = kTextRecordCost + 2 * decoded->units.size();
                if (cost > limits.textBytes - textBytes) return ScanOutcome::TooLarge;
                textBytes += cost;
                scan.glyphRuns = scan.glyphRuns || decoded->form == TextForm::Glyphs;
                scan.texts.push_back({std::move(*decoded), scan.playedRecords});
            }
        } else if (const std::size_t reach = type == kEmrHeader ? 0 : GateReach(type, size); reach > 0) {
            // (A header anywhere but at the start is no header.)
            // Read where it would go; kept there only when it is played.
            if (reach > limits.playedBytes - scan.played.size()) return ScanOutcome::TooLarge;
            const std::size_t at = scan.played.size();
            scan.played.insert(scan.played.end(), head, head + 8);
            scan.played.resize(at + reach);
            if (!bytes.Read(scan.played.data() + at + 8, reach - 8)) return ScanOutcome::Unreadable;
            skipped = size - reach;
            gated.play = reach == size && MayPlayRecord(scan.played.data() + at, size, state);
            if (reach < size) (void)MayPlayRecord(scan.played.data() + at, reach, state);
            if (gated.play) ++scan.playedRecords;
            else scan.played.resize(at);
        }
        if (skipped > 0 && !bytes.Skip(skipped)) return ScanOutcome::Unreadable;
        if (records) records->push_back(gated);
    }
    return ScanOutcome::Scanned;
}

PageGate CheckPageRecords(const std::uint8_t* bytes, std::size_t size) {
    PageGate gate;
    MemoryPageBytes page(bytes, size);
    PageScan scan;
    (void)ScanPage(page, false, PageLimits{SIZE_MAX, SIZE_MAX}, scan, &gate.records);
    gate.broken = scan.broken;
    gate.handleCount = scan.handleCount;
    for (const GatedRecord& record : gate.records) gate.played += record.play ? 1 : 0;
    return gate;
}

}  // namespace tlvr
