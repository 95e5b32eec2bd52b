// Extraction of a job's pages as text. Each page's records are walked once
// from its bytes; only those that set the state the text depends on (fonts,
// transforms, mapping, saved states) are played, into a DC with the
// printer's metrics, and every text record is captured and measured in the
// state the records before it left. The runs are then laid out as lines.
#pragma once

#include "emf_gate.h"
#include "glyph_index.h"
#include "measure_cache.h"
#include "text_layout.h"
#include "unique_handle.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tlvr {

// Figures of a job's extraction, for the benchmarks and the tests.
struct ExtractionFigures {
    std::uint64_t records = 0;       // records of the pages' chains
    std::uint64_t played = 0;        // records played into the DC
    std::uint64_t fontScales = 0;    // fonts measured at a scale of the DC for the first time
    std::uint64_t glyphIndexes = 0;  // fonts whose glyph index was begun
    std::uint64_t glyphs = 0;        // glyph indices turned back into characters
    // Time spent (QueryPerformanceCounter units) turning glyphs back, reading
    // and walking pages, playing them (text captured and measured on the
    // way), measuring runs in the fixed font and laying them out.
    std::uint64_t glyphTicks = 0;
    std::uint64_t readTicks = 0;
    std::uint64_t playTicks = 0;
    std::uint64_t fixedTicks = 0;
    std::uint64_t layoutTicks = 0;
};

// The budgets of what a job keeps from page to page and of what one page may
// take; a converter run stays within them whatever its pages hold.
struct ExtractionBudgets {
    std::size_t measureBytes = std::size_t{32} << 20;
    std::size_t glyphIndexBytes = std::size_t{16} << 20;
    // Records to be played; text records with their strings.
    std::size_t pagePlayedBytes = std::size_t{16} << 20;
    std::size_t pageTextBytes = std::size_t{32} << 20;
};

struct PrinterContext;

// The extraction of one job's pages: the printer's DC, made with the first
// page and kept for every later one (each page is played in a saved state
// of it that is restored after the page), the measurements and glyph indexes
// that pages share, the left margin that every page lowers, and the figures.
class PageExtraction {
public:
    explicit PageExtraction(bool keepFormatting, const ExtractionBudgets& budgets = {});
    ~PageExtraction();
    PageExtraction(const PageExtraction&) = delete;
    PageExtraction& operator=(const PageExtraction&) = delete;

    // Appends the page's text to pageText. False when the page could not be
    // read or played; the printer and enumeration failures, and a page
    // beyond its budget, are reported here.
    [[nodiscard]] bool ExtractPageText(const std::u16string& pagePath, std::u16string& pageText);

    [[nodiscard]] std::uint32_t LeftMargin() const noexcept { return leftMargin_; }
    void ResetLeftMargin() noexcept { leftMargin_ = kNoLeftMargin; }
    [[nodiscard]] ExtractionFigures& Figures() noexcept { return figures_; }
    [[nodiscard]] const MeasureCache& Measures() const noexcept { return measures_; }
    [[nodiscard]] const GlyphIndexCache& GlyphIndexes() const noexcept { return glyphs_; }

private:
    [[nodiscard]] bool MakePrinterContext();
    // The steps of a page: its records read once from its bytes; its runs
    // captured (played where the layout needs the DC); the runs measured in
    // the fixed font (returns the width of its space; sets the page's
    // padding bound).
    [[nodiscard]] bool ReadPage(const std::u16string& pagePath, PageScan& scan);
    [[nodiscard]] bool CaptureTexts(PageScan& scan, std::vector<TextItem>& items);
    [[nodiscard]] std::int32_t MeasureInFixedFont(std::vector<TextItem>& items, LayoutLimits& limits);

    bool keepFormatting_;
    ExtractionBudgets budgets_;
    std::unique_ptr<PrinterContext> printer_;
    MeasureCache measures_;
    GlyphIndexCache glyphs_;
    std::uint32_t leftMargin_ = kNoLeftMargin;
    ExtractionFigures figures_;
    std::vector<std::uint8_t> readBuffer_;  // kept from page to page
};

// The printer's default device settings in a new movable global block.
[[nodiscard]] bool GetPrinterDefaults(const std::u16string& printerName, UniqueGlobal& settings);

}  // namespace tlvr
