// libFuzzer target for the record gate and the text-record decoding: any
// bytes as a page. Every record the gate walks is decoded as text in both
// modes and judged for play, glyph runs go through the reverse lookup, and
// the page is read in the one pass the converter makes.
// Build and run: scripts/fuzz.sh gate [seconds]
#include "emf_gate.h"
#include "emf_text.h"
#include "glyph_index.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// A fixed font with collisions and gaps; its index, learned as runs ask for
// it, lives for the whole fuzzing run.
tlvr::GlyphIndex& Index() {
    static tlvr::GlyphIndex index;
    return index;
}
void FetchGlyphs(std::uint32_t first, std::size_t count, std::uint16_t* glyphs) {
    for (std::size_t i = 0; i < count; ++i) glyphs[i] = static_cast<std::uint16_t>(((first + i) * 7) % 40000);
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
                const std::u16string chars = tlvr::GlyphsToText(text->units, Index(), legacy, FetchGlyphs);
                if (chars.size() > text->units.size()) __builtin_trap();
            }
        }
        offset += record.size;
    }
    if (gate.played > gate.records.size()) __builtin_trap();
    // The one pass the converter makes: the played records are those the
    // gate passed, whole and in order, and every text record comes after the
    // played records it counts; never more runs than records.
    // The chain as a plain walk sees it: a header first, records whose sizes
    // are sound and within the bytes, up to an EOF record.
    std::size_t chain = 0, walked = 0;
    bool eof = false;
    while (!eof && size - walked >= 8) {
        std::uint32_t type, recordSize, signature = 0;
        std::memcpy(&type, data + walked, 4);
        std::memcpy(&recordSize, data + walked + 4, 4);
        if (recordSize < 8 || recordSize % 4 != 0 || recordSize > size - walked) break;
        if (walked == 0) {
            if (recordSize >= 44) std::memcpy(&signature, data + 40, 4);
            if (type != 1 || recordSize < 88 || signature != 0x464D4520) break;
        }
        eof = walked > 0 && type == 14;
        walked += recordSize;
        ++chain;
    }
    if (gate.records.size() != chain || gate.broken == eof) __builtin_trap();

    tlvr::MemoryPageBytes bytes(data, size);
    tlvr::PageScan scan;
    const tlvr::ScanOutcome outcome = tlvr::ScanPage(bytes, false, tlvr::PageLimits{}, scan);
    // Bytes in memory are never unreadable; a page without a header has no chain.
    if (outcome == tlvr::ScanOutcome::Unreadable || (outcome == tlvr::ScanOutcome::NoHeader) != (chain == 0))
        __builtin_trap();
    if (outcome == tlvr::ScanOutcome::Scanned) {
        // The header leads the played records whatever the gate says of it.
        const bool headerPlays = !gate.records.empty() && gate.records[0].play;
        if (scan.playedRecords != gate.played + (headerPlays ? 0 : 1) || scan.texts.size() > gate.records.size())
            __builtin_trap();
        std::size_t at = 0, playedAt = 0;
        for (const tlvr::GatedRecord& record : gate.records) {
            if (record.play || at == 0) {
                if (playedAt + record.size > scan.played.size() ||
                    std::memcmp(scan.played.data() + playedAt, data + at, record.size) != 0)
                    __builtin_trap();
                playedAt += record.size;
            }
            at += record.size;
        }
        if (playedAt != scan.played.size()) __builtin_trap();
        std::uint32_t after = 1;
        for (const tlvr::PageText& text : scan.texts) {
            if (text.after < after || text.after > scan.playedRecords) __builtin_trap();
            after = text.after;
        }
    }
    // Small limits refuse the page or keep within them.
    tlvr::MemoryPageBytes again(data, size);
    const tlvr::PageLimits small{4096, 4096};
    if (tlvr::ScanPage(again, false, small, scan) == tlvr::ScanOutcome::Scanned &&
        scan.played.size() > small.playedBytes)
        __builtin_trap();
    return 0;
}
