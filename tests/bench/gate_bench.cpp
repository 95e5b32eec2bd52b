// Benchmark of the record gate: a job of every page in a folder of EMF pages,
// extracted as the converter does it (one printer context for the job, only
// what passes the gate played), next to the floor of the same machine in the
// same run (each page only loaded and enumerated, nothing played) and to
// playing every record with a printer context per page, as before the gate.
// The converter's figures are for the column layout (the default), which
// measures text; the plain layout's follow.
// Prints milliseconds per page and the share of records played.
//
//   gate_bench.exe <folder with *.emf, searched one level deep> [rounds]
#include "harness/printer.h"
#include "page_extract.h"
#include "program.h"
#include "wide.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double NowMs() {
    LARGE_INTEGER now, frequency;
    ::QueryPerformanceCounter(&now);
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

std::vector<std::wstring> Pages(const std::wstring& folder) {
    std::vector<std::wstring> pages;
    std::vector<std::wstring> dirs{folder};
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && data.cFileName[0] != L'.')
                dirs.push_back(folder + L"\\" + data.cFileName);
        while (::FindNextFileW(find, &data));
        ::FindClose(find);
    }
    for (const std::wstring& dir : dirs) {
        find = ::FindFirstFileW((dir + L"\\*.emf").c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) continue;
        do pages.push_back(dir + L"\\" + data.cFileName);
        while (::FindNextFileW(find, &data));
        ::FindClose(find);
    }
    std::sort(pages.begin(), pages.end());
    return pages;
}

int CALLBACK CountRecord(HDC, HANDLETABLE*, const ENHMETARECORD*, int, LPARAM context) {
    ++*reinterpret_cast<std::size_t*>(context);
    return 1;
}

// Loads each page as the converter does (handle, size, one copy of the
// bytes) and enumerates it into a printer-compatible DC without playing.
double FloorMs(const std::vector<std::wstring>& pages, HDC dc, const RECT& frame, std::size_t& records) {
    const double start = NowMs();
    for (const std::wstring& path : pages) {
        tlvr::UniqueEnhMetaFile page(::GetEnhMetaFileW(path.c_str()));
        const UINT size = ::GetEnhMetaFileBits(page.get(), 0, nullptr);
        std::vector<BYTE> contents(size);
        (void)::GetEnhMetaFileBits(page.get(), size, contents.data());
        ::EnumEnhMetaFile(dc, page.get(), CountRecord, &records, &frame);
    }
    return (NowMs() - start) / static_cast<double>(pages.size());
}

// Milliseconds a page of the converter's extraction, all pages as one job;
// the job's figures go to `figures`.
double ExtractMs(const std::vector<std::wstring>& pages, bool keepFormatting,
                 tlvr::ExtractionFigures* figures = nullptr) {
    const double start = NowMs();
    tlvr::PageExtraction job(keepFormatting);
    for (const std::wstring& page : pages) {
        std::u16string text;
        if (!job.ExtractPageText(tlvr::U16(page.c_str()), text)) {
            std::fprintf(stderr, "extraction failed: %ls\n", page.c_str());
            std::exit(1);
        }
    }
    const double ms = (NowMs() - start) / static_cast<double>(pages.size());
    if (figures) *figures = job.Figures();
    return ms;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: gate_bench.exe <folder of EMF pages> [rounds]\n");
        return 2;
    }
    const std::string folderArg = argv[1];
    const std::vector<std::wstring> pages = Pages(std::wstring(folderArg.begin(), folderArg.end()));
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
    if (pages.empty()) {
        std::fprintf(stderr, "no EMF pages in %s\n", folderArg.c_str());
        return 1;
    }
    tlvr::SetProgram(tlvr::ProgramKind::Converter);
    tlvr::ReadCommonSettings();
    harness::InstallPrinter();
    tlvr::UniqueDc printer(::CreateDCW(L"WINSPOOL", L"TALVERIN", nullptr, nullptr));
    tlvr::UniqueDc dc(::CreateCompatibleDC(printer.get()));
    const RECT frame{0, 0, ::GetDeviceCaps(dc.get(), HORZRES), ::GetDeviceCaps(dc.get(), VERTRES)};

    // One round of each untimed first: fonts and the printer driver warm up.
    std::size_t records = 0;
    (void)FloorMs(pages, dc.get(), frame, records);
    (void)ExtractMs(pages, true);
    std::vector<double> floor, gated, plain;
    for (int i = 0; i < rounds; ++i) {
        records = 0;
        floor.push_back(FloorMs(pages, dc.get(), frame, records));
        tlvr::ExtractionFigures figures;
        gated.push_back(ExtractMs(pages, true, &figures));
        plain.push_back(ExtractMs(pages, false));
        if (i == rounds - 1) {
            std::printf("%zu pages, %zu records; median of %d rounds\n", pages.size(), records, rounds);
            std::printf("records played: %llu of %llu (%.1f%%)\n", static_cast<unsigned long long>(figures.played),
                        static_cast<unsigned long long>(figures.records),
                        100.0 * static_cast<double>(figures.played) / static_cast<double>(figures.records));
            std::printf("fonts measured in the job: %llu font sizes (%.1f per page)\n",
                        static_cast<unsigned long long>(figures.fontScales),
                        static_cast<double>(figures.fontScales) / static_cast<double>(pages.size()));
            LARGE_INTEGER frequency;
            ::QueryPerformanceFrequency(&frequency);
            auto perPage = [&](std::uint64_t ticks) {
                return static_cast<double>(ticks) * 1000.0 / static_cast<double>(frequency.QuadPart) /
                       static_cast<double>(pages.size());
            };
            std::printf("glyph indexes begun: %llu for %llu glyphs, %.2f ms per page\n",
                        static_cast<unsigned long long>(figures.glyphIndexes),
                        static_cast<unsigned long long>(figures.glyphs), perPage(figures.glyphTicks));
            std::printf(
                "a page: reading and walking %.2f ms, playing with the text captured %.2f ms, the fixed font "
                "%.2f ms, layout %.2f ms\n",
                perPage(figures.readTicks), perPage(figures.playTicks), perPage(figures.fixedTicks),
                perPage(figures.layoutTicks));
        }
    }
    const double f = Median(floor), g = Median(gated), p = Median(plain);
    std::printf("no-play floor (load and enumerate):       %7.2f ms per page\n", f);
    std::printf("converter (column layout):                %7.2f ms per page  (%.2f x floor)\n", g, g / f);
    std::printf("the same, plain layout (nothing measured): %6.2f ms per page  (%.2f x floor)\n", p, p / f);
    return 0;
}
