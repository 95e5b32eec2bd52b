// Benchmark of the page extraction: a realistic page of several thousand
// characters, half of them drawn as glyph indices, extracted repeatedly.
// Prints the time per page and the share spent turning glyphs into text,
// with the reverse index and with a linear search of the glyph table.
//
//   extract_bench.exe [pages]
#include "harness/emf.h"
#include "harness/files.h"
#include "harness/printer.h"
#include "page_extract.h"
#include "program.h"
#include "wide.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

double Seconds(LONGLONG ticks) {
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<double>(ticks) / static_cast<double>(frequency.QuadPart);
}

struct Figures {
    double perPage;
    double glyphShare;
    std::uint64_t glyphs;
    std::uint64_t tables;
};

// The page extracted `pages` times as a job of that many pages.
Figures Measure(const std::wstring& page, int pages) {
    tlvr::PageExtraction job(false);
    LARGE_INTEGER start, end;
    ::QueryPerformanceCounter(&start);
    for (int i = 0; i < pages; ++i) {
        std::u16string text;
        if (!job.ExtractPageText(tlvr::U16(page.c_str()), text)) {
            std::fprintf(stderr, "extraction failed\n");
            std::exit(1);
        }
    }
    ::QueryPerformanceCounter(&end);
    const double total = Seconds(end.QuadPart - start.QuadPart);
    const tlvr::ExtractionFigures& figures = job.Figures();
    return {total / pages, Seconds(static_cast<LONGLONG>(figures.glyphTicks)) / total, figures.glyphs / pages,
            figures.glyphIndexes};
}

}  // namespace

int main(int argc, char** argv) {
    const int pages = argc > 1 ? std::atoi(argv[1]) : 20;
    tlvr::SetProgram(tlvr::ProgramKind::Converter);
    tlvr::ReadCommonSettings();
    harness::InstallPrinter();

    // 120 lines of 60 characters in two fonts; every other line as glyph indices.
    const std::wstring words = L"The quick brown fox jumps over the lazy dog, 0123456789 (\u00E4\u00F6\u00FC) ";
    std::vector<harness::DrawnRun> runs;
    std::size_t characters = 0, glyphCharacters = 0;
    for (int line = 0; line < 120; ++line) {
        std::wstring text;
        while (text.size() < 60) text += words;
        text = text.substr(static_cast<std::size_t>(line) % words.size(), 60);
        const bool glyphs = line % 2 == 0;
        runs.push_back({300, 300 + line * 55, text, glyphs});
        characters += text.size();
        if (glyphs) glyphCharacters += text.size();
    }
    const std::wstring page = harness::ScratchDir() + L"bench_page.emf";
    if (!harness::RecordPage(page, L"Tahoma", 8, runs)) {
        std::fprintf(stderr, "cannot record the page (is the printer installed?)\n");
        return 1;
    }
    std::printf("page: %zu characters, %zu of them as glyph indices; %d extractions each\n", characters,
                glyphCharacters, pages);
    const Figures f = Measure(page, pages);
    std::printf("%8.2f ms per page, glyph lookup %5.1f%% (%llu glyphs a page, %llu glyph index(es) in the job)\n",
                f.perPage * 1000.0, f.glyphShare * 100.0, static_cast<unsigned long long>(f.glyphs),
                static_cast<unsigned long long>(f.tables));
    return 0;
}
