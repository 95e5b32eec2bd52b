// libFuzzer target for the record gate and the text-record decoding: any
// bytes as a page. Every record the gate walks is decoded as text in both
// modes and judged for play, glyph runs go through the reverse lookup, and
// the chain's text records are read as the plain layout reads them.
// Build and run: scripts/fuzz.sh gate [seconds]
#include "emf_gate.h"
#include "emf_text.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// A fixed glyph table with collisions and gaps, built once.
const tlvr::ReverseGlyphIndex& Index() {
    static const tlvr::ReverseGlyphIndex index([] {
        tlvr::GlyphTable table(tlvr::kGlyphTableSize);
        for (std::size_t c = 0; c < table.size(); ++c) table[c] = static_cast<std::uint16_t>((c * 7) % 40000);
        return table;
    }());
    return index;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const tlvr::PageGate gate = tlvr::CheckPageRecords(data, size);
    std::size_t offset = 0;
    tlvr::GateState state(gate.handleCount);
    for (const tlvr::GatedRecord& record : gate.records) {
        // Every record the gate kept lies whole inside the bytes.
        if (record.size < 8 || record.size % 4 != 0 || record.size > size - offset) __builtin_trap();
        const std::uint8_t* bytes = data + offset;
        const bool fontThere = record.type == 82 && record.size >= 12 && bytes[8] < state.fonts.size() &&
                               bytes[9] == 0 && bytes[10] == 0 && bytes[11] == 0 && state.fonts[bytes[8]];
        const bool played = tlvr::MayPlayRecord(bytes, record.size, state);
        // Never a font over a font, nor deeper saved states than the cap.
        if (played && fontThere) __builtin_trap();
        if (state.savedStates > tlvr::kMaxSavedStates) __builtin_trap();
        // A played transform or extent is finite, invertible, never zero.
        if (played && (record.type == 35 || (record.type == 36 && bytes[32] != 1))) {
            float m[6];
            for (int i = 0; i < 6; ++i) std::memcpy(&m[i], bytes + 8 + 4 * i, sizeof(float));
            if (!tlvr::TransformInvertible(m)) __builtin_trap();
        }
        if (played && (record.type == 9 || record.type == 11) &&
            (std::memcmp(bytes + 8, "\0\0\0\0", 4) == 0 || std::memcmp(bytes + 12, "\0\0\0\0", 4) == 0))
            __builtin_trap();
        for (bool legacy : {false, true}) {
            // The decoder is handed everything after the record too: it must
            // still stop at the record's own end.
            const std::optional<tlvr::TextRecord> text = tlvr::DecodeTextRecord(bytes, size - offset, legacy);
            const std::size_t width = text && text->form == tlvr::TextForm::Ansi ? 1 : 2;
            if (text && text->units.size() * width > record.size) __builtin_trap();
            if (text && text->form == tlvr::TextForm::Glyphs) {
                const std::u16string chars = tlvr::GlyphsToText(text->units, Index(), legacy);
                if (chars.size() > text->units.size()) __builtin_trap();
            }
        }
        offset += record.size;
    }
    if (gate.played > gate.records.size()) __builtin_trap();
    // The plain layout's reading of the page: never more runs than records.
    if (tlvr::ChainTextRecords(data, size, gate, false).size() > gate.records.size()) __builtin_trap();
    return 0;
}
