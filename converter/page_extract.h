// Extraction of one page's text: the page is played against a DC with the
// printer's metrics while its text records are captured, then laid out.
#pragma once

#include "text_layout.h"
#include "unique_handle.h"

#include <windows.h>

#include <cstdint>
#include <string>

namespace tlvr {

// Appends the page's text to pageText. False when the page could not be
// played; the printer and enumeration failures are reported here.
[[nodiscard]] bool ExtractPageText(const std::u16string& pagePath, std::u16string& pageText);

// The printer's default device settings in a new movable global block.
[[nodiscard]] bool GetPrinterDefaults(const std::u16string& printerName, UniqueGlobal& settings);

// While one lives, the printer's settings and DC are made with the first page
// extracted and kept for every later page (one job); each page is played in
// a saved DC state that is restored after it. Without one, every page makes
// its own.
class PrinterJobScope {
public:
    PrinterJobScope() noexcept;
    ~PrinterJobScope();
    PrinterJobScope(const PrinterJobScope&) = delete;
    PrinterJobScope& operator=(const PrinterJobScope&) = delete;
};

// The enumeration callback; its context is the page's walk through the
// verdicts of the record gate.
int CALLBACK PageRecordProc(HDC dc, HANDLETABLE* handles, const ENHMETARECORD* record, int handleCount, LPARAM context);

// The left margin of this converter run (lowered by every page).
[[nodiscard]] std::uint32_t CurrentLeftMargin() noexcept;
void ResetLeftMargin() noexcept;

// Glyph tables held right now (0 between pages).
[[nodiscard]] std::size_t GlyphTableCacheSize() noexcept;

// Figures for the benchmark: time spent turning glyph indices into text.
struct GlyphLookupStats {
    std::uint64_t ticks = 0;   // QueryPerformanceCounter units
    std::uint64_t glyphs = 0;  // glyph indices looked up
    std::uint64_t tables = 0;  // glyph tables built
};
[[nodiscard]] GlyphLookupStats& GlyphStats() noexcept;
// Records handed to the callback and records played into the DC, and the
// fonts measured: a font at one scale of the DC counts once per job (once
// per page where measurements cannot be shared).
struct RecordPlayStats {
    std::uint64_t records = 0;
    std::uint64_t played = 0;
    std::uint64_t fontScales = 0;
};
[[nodiscard]] RecordPlayStats& PlayStats() noexcept;
// Benchmark only: answer by searching the table instead of the index.
void UseGlyphSearchForBenchmark(bool search) noexcept;
// Tests and benchmark only, for sound pages: play every record of the chain,
// text records included, and measure every text afresh, as a converter
// without the gate would; the reference that the gate's output and speed are
// compared with.
void PlayEveryRecordForComparison(bool every) noexcept;

}  // namespace tlvr
