// The record gate (platform-free): one pass over a page's bytes, before
// anything is played, that walks the record chain and decides for every
// record whether it may be handed to the platform's record player.
//
// Only records that leave state the text capture depends on are ever played:
// the object table (fonts and the selection and deletion of objects), the
// mapping mode, window and viewport, the world transform, saved DC states and
// the font mapper flags. Everything that only draws (lines, fills, bitmaps,
// and the text records themselves, which are decoded, not played) is skipped.
#pragma once

#include "emf_text.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tlvr {

inline constexpr std::uint32_t kEmrHeader = 1;
inline constexpr std::uint32_t kEmrEof = 14;

// What the gate found for one record of the chain.
struct GatedRecord {
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    bool play = false;
};

struct PageGate {
    // The records of the chain in file order, up to and including the EOF
    // record, or up to the last record before a break.
    std::vector<GatedRecord> records;
    // The chain ended before an EOF record: a record's size was below 8, not
    // a multiple of 4 or reached past the bytes, or the bytes ran out.
    bool broken = false;
    // The header's handle count (entries of the object table, index 0 being
    // the metafile itself); 0 when there is no sound header.
    std::uint32_t handleCount = 0;
    std::size_t played = 0;  // records with play set
};

// A page's bytes in file order, as a file is read: what is not needed is
// skipped, never held.
class PageBytes {
public:
    virtual ~PageBytes() = default;
    // Bytes not read or skipped yet.
    [[nodiscard]] virtual std::uint64_t Remaining() const noexcept = 0;
    // The next `count` bytes; false when they cannot all be read.
    [[nodiscard]] virtual bool Read(std::uint8_t* into, std::size_t count) = 0;
    [[nodiscard]] virtual bool Skip(std::uint64_t count) = 0;
};

// Bytes in memory.
class MemoryPageBytes final : public PageBytes {
public:
    MemoryPageBytes(const std::uint8_t* bytes, std::size_t size) noexcept : bytes_(bytes), size_(bytes ? size : 0) {}
    [[nodiscard]] std::uint64_t Remaining() const noexcept override { return size_ - at_; }
    [[nodiscard]] bool Read(std::uint8_t* into, std::size_t count) override;
    [[nodiscard]] bool Skip(std::uint64_t count) override;

private:
    const std::uint8_t* bytes_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// A text record of the page, with the number of records to be played
// (header included) that come before it in file order: it is drawn in the
// state they leave.
struct PageText {
    TextRecord text;
    std::uint32_t after = 0;
};

// What one pass over a page's records keeps: the records to be played and
// the text records, nothing else.
struct PageScan {
    // The header record as it stands, then every record the gate passes, whole.
    std::vector<std::uint8_t> played;
    std::uint32_t playedRecords = 0;
    std::vector<PageText> texts;
    bool glyphRuns = false;     // a text record draws glyph indices
    bool broken = true;         // the chain ended before an EOF record
    std::uint64_t records = 0;  // records of the chain walked
    std::uint32_t handleCount = 0;
};

// What one page may take. A page whose records to be played or whose text
// records would take more is refused whole.
struct PageLimits {
    std::size_t playedBytes = std::size_t{64} << 20;
    // Each text record counts its string's two bytes a unit and kTextRecordCost.
    std::size_t textBytes = std::size_t{96} << 20;
};
inline constexpr std::size_t kTextRecordCost = 64;

enum class ScanOutcome {
    Scanned,
    NoHeader,  // the bytes do not start with an EMF header
    TooLarge,  // beyond the page's limits
    Unreadable,
};

// Walks the page's record chain once, from the header up to its EOF record
// or its first broken record (a size below 8, not a multiple of 4, or past
// the page's end), and keeps what the gate passes and the text records;
// `records`, where given, receives every record of the chain.
[[nodiscard]] ScanOutcome ScanPage(PageBytes& bytes, bool legacyMode, const PageLimits& limits, PageScan& scan,
                                   std::vector<GatedRecord>* records = nullptr);

// Checks `size` bytes of a whole page (the header record first). Never reads
// outside them; the work is linear in `size`.
[[nodiscard]] PageGate CheckPageRecords(const std::uint8_t* bytes, std::size_t size);

// The deepest nesting of saved DC states a page may reach; deeper saves are
// not played (and the restores that would undo them count only the saves
// played). Real pages nest a few levels: the shared real-world samples at
// most 2, printing frameworks that save around every object seldom more than
// ten. The platform's record player pays more than linearly for each level
// (a million levels take some 20 s and 700 MB under Wine); at this depth a
// page of any size stays linear.
inline constexpr std::uint32_t kMaxSavedStates = 256;

// An XFORM (eM11, eM12, eM21, eM22, eDx, eDy) that maps the page onto the
// device and back: every number finite, and the 2x2 part invertible in the
// single precision the platform keeps it in. A transform that is not leaves
// every later extent and position undefined (runs measure as -2147483648 and
// lines run together).
[[nodiscard]] bool TransformInvertible(const float (&m)[6]) noexcept;

// What the gate knows of the page so far, as records pass it in file order.
struct GateState {
    explicit GateState(std::uint32_t handles) : handleCount(handles), fonts(handles, false) {}
    std::uint32_t handleCount;
    // DC states the page itself saved and has not restored: a restore never
    // reaches below them.
    std::uint32_t savedStates = 0;
    // Saves past the deepest nesting played, not yet undone by a restore.
    std::uint32_t skippedSaves = 0;
    // Object-table entries that hold a font made by a played record. Only
    // fonts matter to the text, and no other object is ever made, so only
    // selecting or deleting a font is played.
    std::vector<bool> fonts;
};

// Whether one record (whole in `size` bytes) may be played; updates `state`
// for the records that save and restore DC states and make, select or delete
// objects.
[[nodiscard]] bool MayPlayRecord(const std::uint8_t* record, std::size_t size, GateState& state);

}  // namespace tlvr
