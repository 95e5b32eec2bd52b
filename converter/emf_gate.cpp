#include "emf_gate.h"

#include <array>
#include <cmath>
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
    Header,        // the EMF signature
    Extent,        // the two 32-bit numbers at 8 and 12 are not 0
    Scale,         // the four 32-bit numbers at 8 to 20 are not 0
    SetTransform,  // the XFORM at 8 is finite and invertible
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
    {9, 16, HandleUse::None, 0, Extra::Extent, {}},              // EMR_SETWINDOWEXTEX
    {10, 16, HandleUse::None, 0, Extra::None, {}},               // EMR_SETWINDOWORGEX
    {11, 16, HandleUse::None, 0, Extra::Extent, {}},             // EMR_SETVIEWPORTEXTEX
    {12, 16, HandleUse::None, 0, Extra::None, {}},               // EMR_SETVIEWPORTORGEX
    {16, 12, HandleUse::None, 0, Extra::None, {}},               // EMR_SETMAPPERFLAGS
    {17, 12, HandleUse::None, 0, Extra::None, {}},               // EMR_SETMAPMODE
    {31, 24, HandleUse::None, 0, Extra::Scale, {}},              // EMR_SCALEVIEWPORTEXTEX
    {32, 24, HandleUse::None, 0, Extra::Scale, {}},              // EMR_SCALEWINDOWEXTEX
    {33, 8, HandleUse::None, 0, Extra::SaveState, {}},           // EMR_SAVEDC
    {34, 12, HandleUse::None, 0, Extra::RestoreState, {}},       // EMR_RESTOREDC
    {35, 32, HandleUse::None, 0, Extra::SetTransform, {}},       // EMR_SETWORLDTRANSFORM
    {36, 36, HandleUse::None, 0, Extra::ModifyTransform, {}},    // EMR_MODIFYWORLDTRANSFORM
    {37, 12, HandleUse::Select, 8, Extra::None, {}},             // EMR_SELECTOBJECT
    {40, 12, HandleUse::Delete, 8, Extra::None, {}},             // EMR_DELETEOBJECT
    {82, 8 + 4 + 92, HandleUse::Create, 8, Extra::None, {}},     // EMR_EXTCREATEFONTINDIRECTW (LOGFONTW)
};

constexpr std::size_t kTypeSlots = 128;
constexpr std::uint8_t kNoRow = 0xFF;

constexpr std::array<std::uint8_t, kTypeSlots> MakeRowIndex() {
    std::array<std::uint8_t, kTypeSlots> index{};
    for (auto& slot : index) slot = kNoRow;
    for (std::size_t i = 0; i < sizeof kRows / sizeof kRows[0]; ++i) index[kRows[i].type] = static_cast<std::uint8_t>(i);
    return index;
}
constexpr std::array<std::uint8_t, kTypeSlots> kRowIndex = MakeRowIndex();

const GateRow* RowOf(std::uint32_t type) noexcept {
    if (type >= kTypeSlots || kRowIndex[type] == kNoRow) return nullptr;
    return &kRows[kRowIndex[type]];
}

// Index 0 of the object table is the metafile itself: selecting, replacing
// or deleting it is never meant.
bool InTable(std::uint32_t index, const GateState& state) noexcept {
    return index >= 1 && index < state.handleCount;
}

// Checks the record's use of the object table and keeps track of the fonts.
bool HandleSound(HandleUse use, std::uint32_t index, GateState& state) {
    switch (use) {
    case HandleUse::None: return true;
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
    case Extra::None: break;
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

PageGate CheckPageRecords(const std::uint8_t* bytes, std::size_t size) {
    PageGate gate;
    gate.broken = true;
    if (bytes == nullptr || size < 8) return gate;
    GateState state(0);
    std::size_t offset = 0;
    while (size - offset >= 8) {
        const std::uint8_t* record = bytes + offset;
        const std::uint32_t type = U32At(record, 0);
        const std::uint32_t recordSize = U32At(record, 4);
        if (recordSize < 8 || recordSize % 4 != 0 || recordSize > size - offset) break;
        if (offset == 0) {
            // Without a sound header there is no object table to check against.
            if (type != kEmrHeader || recordSize < 88) break;
            gate.handleCount = static_cast<std::uint32_t>(record[56] | record[57] << 8);
            state = GateState(gate.handleCount);
        }
        GatedRecord gated{type, recordSize, false};
        // A header anywhere but at the start is no header.
        gated.play = (offset == 0 || type != kEmrHeader) &&
                     MayPlayRecord(record, recordSize, state);
        gate.played += gated.play ? 1 : 0;
        gate.records.push_back(gated);
        offset += recordSize;
        if (type == kEmrEof) {
            gate.broken = false;
            break;
        }
    }
    return gate;
}

std::vector<TextRecord> ChainTextRecords(const std::uint8_t* bytes, std::size_t size, const PageGate& gate,
                                         bool legacyMode) {
    std::vector<TextRecord> texts;
    std::size_t offset = 0;
    for (const GatedRecord& record : gate.records) {
        // Bytes other than the gate's: stop rather than read past them.
        if (bytes == nullptr || record.size > size - offset) break;
        if (std::optional<TextRecord> text = DecodeTextRecord(bytes + offset, record.size, legacyMode))
            texts.push_back(std::move(*text));
        offset += record.size;
    }
    return texts;
}

}  // namespace tlvr
