// Benchmark of whole converter runs: tlvrdisp.exe started as the agent starts
// it, in sections:
//
//   job_bench.exe samples <sample folder> [other tlvrdisp.exe] [rounds]
//       all sample pages as one job, column layout, one text file per job,
//       round by round next to the no-play floor process (it reads the job's
//       page names and only loads and enumerates the pages) and, where given,
//       another converter build; then both builds' text compared in both
//       layouts, and what a job of one page costs before its pages.
//   job_bench.exe scale <page counts...>
//       jobs of a real-world-like mix of generated pages at each count, one
//       text file per job and one per page; beside the latter, a process
//       that only creates the same text files in the same folder (what the
//       platform charges for a new file there, whatever the converter does).
//   job_bench.exe fonts [pages]
//       jobs of pages of 64 and of 128 fonts, each with glyph runs.
//   job_bench.exe memory
//       each hostile page, the pages of many fonts and a page of 65,534 fonts
//       as a job of its own: time, most memory, size of the text.
//   job_bench.exe compare <folder of pages> <other tlvrdisp.exe>
//       each page of the folder as a job of its own through both builds, in
//       both layouts: the same text and exit code, or not.
//   job_bench.exe --floor <job file>        (the floor process itself)
//   job_bench.exe --create-only <job file>  (the create-only process itself)
#include "harness/emf.h"
#include "harness/files.h"
#include "harness/printer.h"
#include "harness/processes.h"
#include "harness/registry.h"
#include "converter_run.h"
#include "hostile_pages.h"
#include "page_extract.h"
#include "program.h"
#include "unique_handle.h"
#include "wide.h"

#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kUserKey[] = L"Software\\TALVERIN";

double NowMs() {
    LARGE_INTEGER now, frequency;
    ::QueryPerformanceCounter(&now);
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One run of text in one font, as word processors draw it: a few words a run.
struct MixRun {
    int x, y;
    int font;  // index into kFonts
    std::wstring text;
    bool glyphs;
};

struct MixFont {
    const wchar_t* face;
    int points;
    int weight;
};
constexpr MixFont kFonts[] = {
    {L"Arial", 10, FW_NORMAL},      {L"Arial", 14, FW_BOLD}, {L"Times New Roman", 8, FW_NORMAL},
    {L"Courier New", 9, FW_NORMAL}, {L"Arial", 10, FW_BOLD},
};

// A page of a letter or report: a heading, body paragraphs in runs of a few
// words (some drawn as glyph indices), a bold phrase now and then, on some
// pages a block in a fixed font, and a footer with the page number. A font
// is made and selected where the font changes and deleted once it is left.
bool RecordMixPage(const std::wstring& path, int number) {
    static const std::wstring words[] = {L"the",    L"quarterly", L"report", L"shows",   L"revenue", L"of",
                                         L"12,345", L"units",     L"across", L"regions", L"while",   L"costs",
                                         L"fell",   L"by",        L"4.2%",   L"and",     L"margins", L"rose;"};
    tlvr::UniqueDc printer(::CreateDCW(L"WINSPOOL", L"TALVERIN", nullptr, nullptr));
    if (!printer) return false;
    // Spooled pages carry the paper as their frame, so every page of a job
    // plays at one scale.
    const RECT paper{0, 0, ::GetDeviceCaps(printer.get(), HORZSIZE) * 100,
                     ::GetDeviceCaps(printer.get(), VERTSIZE) * 100};
    HDC dc = ::CreateEnhMetaFileW(printer.get(), path.c_str(), &paper, nullptr);
    if (!dc) return false;
    const int dpi = ::GetDeviceCaps(dc, LOGPIXELSY);
    std::vector<MixRun> runs;
    int y = dpi;
    runs.push_back({dpi, y, 1, L"Section " + std::to_wstring(number % 17 + 1) + L": Results", number % 3 == 0});
    y += dpi / 3;
    unsigned seed = static_cast<unsigned>(number) * 2654435761u;
    auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    const int lines = 38 + static_cast<int>(next() % 8);
    for (int line = 0; line < lines; ++line) {
        const bool code = number % 4 == 1 && line >= 20 && line < 26;
        int x = dpi;
        while (x < dpi * 7) {
            std::wstring text;
            const unsigned n = 2 + next() % 4;
            for (unsigned w = 0; w < n; ++w) text += words[next() % 18] + L" ";
            const int font = code ? 3 : (next() % 11 == 0 ? 4 : 0);
            runs.push_back({x, y, font, text, !code && line % 3 == 0});
            x += static_cast<int>(text.size()) * dpi / 14;
        }
        y += dpi / 6;
        if (line % 9 == 8) y += dpi / 6;  // a blank line between paragraphs
    }
    runs.push_back({dpi * 4, dpi * 10, 2, L"Page " + std::to_wstring(number + 1), false});
    tlvr::UniqueGdiObject font;
    std::optional<tlvr::ScopedSelect> select;
    int current = -1;
    for (const MixRun& run : runs) {
        if (run.font != current) {
            select.reset();
            LOGFONTW lf{};
            lf.lfHeight = -::MulDiv(kFonts[run.font].points, dpi, 72);
            lf.lfWeight = kFonts[run.font].weight;
            wcsncpy(lf.lfFaceName, kFonts[run.font].face, LF_FACESIZE - 1);
            font.reset(::CreateFontIndirectW(&lf));
            select.emplace(dc, font.get());
            current = run.font;
        }
        harness::DrawRun(dc, {run.x, run.y, run.text, run.glyphs});
    }
    select.reset();
    font.reset();
    HENHMETAFILE emf = ::CloseEnhMetaFile(dc);
    if (!emf) return false;
    ::DeleteEnhMetaFile(emf);
    return true;
}

// A job file of the given pages (UTF-16 with its mark, as the producer writes
// it); the page files are copies of `sources`, in turn, beside the job file.
std::wstring WriteJob(const std::wstring& dir, const std::vector<std::wstring>& sources, std::size_t pages) {
    const std::wstring job = dir + L"\\job.ini";
    std::wstring ini = L"\xFEFF[Device]\r\nDeviceName=TALVERIN\r\n[EMF]\r\nCount=" + std::to_wstring(pages) + L"\r\n";
    for (std::size_t i = 0; i < pages; ++i) {
        const std::wstring page = dir + L"\\page" + std::to_wstring(100000 + i) + L".emf";
        if (!harness::FileExists(page)) ::CopyFileW(sources[i % sources.size()].c_str(), page.c_str(), FALSE);
        ini += L"File" + std::to_wstring(i) + L"=" + page + L"\r\n";
    }
    harness::WriteFileBytes(job, std::string(reinterpret_cast<const char*>(ini.data()), ini.size() * sizeof(wchar_t)));
    return job;
}

void UseSettings(bool separate) {
    harness::ResetSettings();
    harness::SetDword(HKEY_CURRENT_USER, kUserKey, L"TXT: Enabled", 1);
    harness::SetDword(HKEY_CURRENT_USER, kUserKey, L"EMF: Enabled", 1);  // keep the pages for the next round
    harness::SetDword(HKEY_CURRENT_USER, kUserKey, L"TXT: Separate", separate ? 1 : 0);
    harness::SetDword(HKEY_CURRENT_USER, kUserKey, L"TXT: Encoding", 2);
}

// Milliseconds of one process run over the job, start to exit.
double RunMs(const std::wstring& program, const std::wstring& job, const wchar_t* arguments = L"") {
    const double start = NowMs();
    const DWORD code = harness::Run(harness::Quoted(program) + arguments + L" " + job, 3600000);
    const double ms = NowMs() - start;
    if (code != 0) {
        std::fprintf(stderr, "%ls exited with %lu on %ls\n", program.c_str(), static_cast<unsigned long>(code),
                     job.c_str());
        std::exit(1);
    }
    return ms;
}

// The page names of a job's [EMF], in one section read.
std::vector<std::wstring> PageNames(const std::wstring& job) {
    std::vector<wchar_t> section(1 << 20);
    while (::GetPrivateProfileSectionW(L"EMF", section.data(), static_cast<DWORD>(section.size()), job.c_str()) + 2 >=
           section.size())
        section.resize(section.size() * 2);
    std::vector<std::wstring> names;
    for (const wchar_t* line = section.data(); *line; line += wcslen(line) + 1) {
        const wchar_t* equals = wcschr(line, L'=');
        if (equals && _wcsnicmp(line, L"File", 4) == 0) names.emplace_back(equals + 1);
    }
    return names;
}

int CALLBACK CountRecord(HDC, HANDLETABLE*, const ENHMETARECORD*, int, LPARAM context) {
    ++*reinterpret_cast<std::size_t*>(context);
    return 1;
}

// The floor process: what any converter must do for a job, and nothing
// more. It reads the job's page names, makes the printer's DC, and loads and
// enumerates every page without playing a record.
int Floor(const std::wstring& job) {
    const UINT pages = ::GetPrivateProfileIntW(L"EMF", L"Count", 0, job.c_str());
    const std::vector<std::wstring> names = PageNames(job);
    if (names.size() != pages) return 2;
    tlvr::UniqueDc printer(::CreateDCW(L"WINSPOOL", L"TALVERIN", nullptr, nullptr));
    tlvr::UniqueDc dc(::CreateCompatibleDC(printer.get()));
    const RECT frame{0, 0, ::GetDeviceCaps(dc.get(), HORZRES), ::GetDeviceCaps(dc.get(), VERTRES)};
    std::size_t records = 0;
    for (const std::wstring& name : names) {
        tlvr::UniqueEnhMetaFile page(::GetEnhMetaFileW(name.c_str()));
        const UINT size = ::GetEnhMetaFileBits(page.get(), 0, nullptr);
        if (size == 0) return 3;
        std::vector<BYTE> contents(size);
        (void)::GetEnhMetaFileBits(page.get(), size, contents.data());
        ::EnumEnhMetaFile(dc.get(), page.get(), CountRecord, &records, &frame);
    }
    return records > 0 ? 0 : 4;
}

std::vector<std::wstring> SamplePages(const std::wstring& folder) {
    std::vector<std::wstring> pages;
    for (const wchar_t* sub : {L"", L"\\diagrams", L"\\records"}) {
        WIN32_FIND_DATAW data;
        HANDLE find = ::FindFirstFileW((folder + sub + L"\\*.emf").c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) continue;
        do pages.push_back(folder + sub + L"\\" + data.cFileName);
        while (::FindNextFileW(find, &data));
        ::FindClose(find);
    }
    std::sort(pages.begin(), pages.end());
    return pages;
}

// What a job of these pages asks of the converter, extracted in this
// process as the converter does it: font sizes measured and records played.
void PrintJobShape(const char* label, const std::vector<std::wstring>& pages) {
    tlvr::PageExtraction job(true);
    std::size_t characters = 0;
    for (const std::wstring& page : pages) {
        std::u16string text;
        if (!job.ExtractPageText(tlvr::U16(page.c_str()), text)) std::fprintf(stderr, "failed: %ls\n", page.c_str());
        characters += text.size();
    }
    const tlvr::ExtractionFigures& figures = job.Figures();
    const double n = static_cast<double>(pages.size());
    std::printf("%s: %zu pages; a page: %.0f records, %.1f played, %.2f new font sizes, %.0f characters of text\n",
                label, pages.size(), static_cast<double>(figures.records) / n, static_cast<double>(figures.played) / n,
                static_cast<double>(figures.fontScales) / n, static_cast<double>(characters) / n);
}

// The create-only process: the text files of a job's pages made as the
// converter makes them (a new file each, a byte written, closed), and nothing
// else.
int CreateOnly(const std::wstring& job) {
    for (const std::wstring& page : PageNames(job)) {
        const std::wstring text = page.substr(0, page.size() - 3) + L"txt";
        tlvr::UniqueFile file(
            ::CreateFileW(text.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) return 3;
        DWORD written = 0;
        ::WriteFile(file.get(), "x", 1, &written, nullptr);
    }
    return 0;
}

void DeleteTextFiles(const std::wstring& dir) {
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW((dir + L"\\*.txt").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return;
    do ::DeleteFileW((dir + L"\\" + data.cFileName).c_str());
    while (::FindNextFileW(find, &data));
    ::FindClose(find);
}

// Jobs of a real-world-like mix at each page count, in both file modes; with
// one file per page, the create-only process beside the converter, and the
// converter's time beyond it.
int Scale(const std::vector<std::size_t>& counts) {
    const std::wstring mixDir = harness::FreshJobDirectory(L"job_bench_mix");
    std::vector<std::wstring> mix;
    for (int i = 0; i < 12; ++i) {
        mix.push_back(mixDir + L"\\mix" + std::to_wstring(i) + L".emf");
        if (!RecordMixPage(mix.back(), i)) {
            std::fprintf(stderr, "cannot record the mix (is the printer installed?)\n");
            return 1;
        }
    }
    PrintJobShape("real-world-like mix", mix);
    const std::wstring converter = harness::BinPath(L"tlvrdisp.exe");
    const std::wstring self = harness::BinPath(L"job_bench.exe");
    bool warm = false;
    for (const std::size_t count : counts) {
        const std::wstring dir = harness::FreshJobDirectory(L"job_bench_" + std::to_wstring(count));
        const int rounds = count <= 2400 ? 3 : 1;
        for (const bool separate : {false, true}) {
            UseSettings(separate);
            if (!warm) (void)RunMs(converter, WriteJob(dir, mix, count));  // fonts and the printer warm
            warm = true;
            std::vector<double> ours, probe;
            for (int r = 0; r < rounds; ++r) {
                DeleteTextFiles(dir);
                ours.push_back(RunMs(converter, WriteJob(dir, mix, count)));
                if (separate) {
                    DeleteTextFiles(dir);
                    probe.push_back(RunMs(self, WriteJob(dir, mix, count), L" --create-only"));
                }
            }
            const double n = static_cast<double>(count), o = Median(ours) / n;
            if (!separate) {
                std::printf("mix, %6zu pages, one text file per job : %7.2f ms a page (%.1f s, median of %d)\n", count,
                            o, Median(ours) / 1000.0, rounds);
                continue;
            }
            const double p = Median(probe) / n;
            std::printf(
                "mix, %6zu pages, one text file per page: %7.2f ms a page; create-only process %7.2f ms a "
                "page; the converter beyond it %7.2f ms a page (median of %d)\n",
                count, o, p, o - p, rounds);
        }
    }
    return 0;
}

int Fonts(std::size_t pages) {
    UseSettings(false);
    const std::wstring converter = harness::BinPath(L"tlvrdisp.exe");
    for (const int fonts : {64, 128}) {
        const std::wstring dir = harness::FreshJobDirectory(L"job_bench_fonts" + std::to_wstring(fonts));
        std::vector<std::wstring> sources;
        for (std::size_t p = 0; p < pages; ++p) {
            sources.push_back(dir + L"\\source" + std::to_wstring(p) + L".emf");
            const auto text = [p](int f) { return L"Font " + std::to_wstring(f) + L" on page " + std::to_wstring(p); };
            if (!hostile::TahomaRunsPage(fonts, text).Write(sources.back())) return 1;
        }
        std::vector<double> ms;
        for (int r = 0; r < 3; ++r) ms.push_back(RunMs(converter, WriteJob(dir, sources, pages)));
        tlvr::PageExtraction job(true);
        for (const std::wstring& page : sources) {
            std::u16string text;
            (void)job.ExtractPageText(tlvr::U16(page.c_str()), text);
        }
        std::printf("%3d fonts on each of %zu pages: %.2f s a job (median of 3), %llu glyph indexes begun in the job\n",
                    fonts, pages, Median(ms) / 1000.0, static_cast<unsigned long long>(job.Figures().glyphIndexes));
    }
    return 0;
}

// Each page as a job of its own (column layout): time, most memory, text.
int Memory() {
    UseSettings(false);
    const std::wstring converter = harness::BinPath(L"tlvrdisp.exe");
    std::vector<hostile::HostilePage> pages = hostile::MemoryPages();
    pages.push_back(
        {"65,534 fonts kept at once, each with a glyph run", hostile::ManyFontsPage(65534, true), std::nullopt});
    std::printf("pages as jobs of their own (column layout):\n");
    for (const hostile::HostilePage& c : pages) {
        const std::wstring dir = harness::FreshJobDirectory(L"job_bench_memory");
        const std::wstring page = dir + L"\\hostile.emf";
        if (!c.page.Write(page)) continue;
        const std::size_t bytes = harness::ReadFileBytes(page).size();
        const std::wstring job = WriteJob(dir, {page}, 1);
        const double start = NowMs();
        const converter_run::Outcome run = converter_run::RunMeasured(converter, job, SIZE_T{4} << 30, 600000);
        const double ms = NowMs() - start;
        const std::size_t textBytes = harness::ReadFileBytes(dir + L"\\page100000.txt").size();
        std::printf("  %-55s %6.1f MB page %8.0f ms, peak %6.1f MB, text %8zu bytes, exit %lu\n", c.name,
                    static_cast<double>(bytes) / 1048576.0, ms, static_cast<double>(run.peakBytes) / 1048576.0,
                    textBytes, static_cast<unsigned long>(run.exitCode));
    }
    return 0;
}

// All sample pages as one job, column layout, one file per job: the
// converter, the floor and the other build, round by round.
int Samples(const std::wstring& folder, const std::wstring& other, int rounds) {
    const std::vector<std::wstring> samplePages = SamplePages(folder);
    if (samplePages.empty()) {
        std::fprintf(stderr, "no sample pages in %ls\n", folder.c_str());
        return 1;
    }
    PrintJobShape("shared samples", samplePages);
    UseSettings(false);
    const std::wstring converter = harness::BinPath(L"tlvrdisp.exe");
    const std::wstring dir = harness::FreshJobDirectory(L"job_bench_samples");
    const std::wstring job = WriteJob(dir, samplePages, samplePages.size());
    const std::wstring self = harness::BinPath(L"job_bench.exe");
    // What a job costs before its pages (starting, the job file, the
    // printer) is the same whatever it holds: each round also runs the same
    // processes on a job of the first page alone, and each one's time a page
    // beyond that is its time for the pages themselves.
    const std::wstring one = harness::FreshJobDirectory(L"job_bench_one");
    const std::wstring oneJob = WriteJob(one, {samplePages.front()}, 1);
    (void)RunMs(converter, job);
    (void)RunMs(self, job, L" --floor");
    if (!other.empty()) (void)RunMs(other, job);
    std::vector<double> ours, floor, theirs, ourOne, floorOne, theirOne;
    for (int r = 0; r < rounds; ++r) {
        ours.push_back(RunMs(converter, WriteJob(dir, samplePages, samplePages.size())));
        ourOne.push_back(RunMs(converter, WriteJob(one, {samplePages.front()}, 1)));
        floor.push_back(RunMs(self, job, L" --floor"));
        floorOne.push_back(RunMs(self, oneJob, L" --floor"));
        if (other.empty()) continue;
        theirs.push_back(RunMs(other, WriteJob(dir, samplePages, samplePages.size())));
        theirOne.push_back(RunMs(other, WriteJob(one, {samplePages.front()}, 1)));
    }
    const double n = static_cast<double>(samplePages.size());
    const double o = Median(ours) / n, f = Median(floor) / n;
    std::printf("shared samples, %zu pages, column layout, median of %d whole runs:\n", samplePages.size(), rounds);
    std::printf("  no-play floor process:  %7.2f ms a page\n", f);
    std::printf("  converter:              %7.2f ms a page (%.2f x floor)\n", o, o / f);
    if (!other.empty()) {
        const double t = Median(theirs) / n;
        std::printf("  other converter build:  %7.2f ms a page (converter takes %.2f x its time)\n", t, o / t);
    }
    auto beyond = [&](const std::vector<double>& whole, const std::vector<double>& first) {
        return (Median(whole) - Median(first)) / (n - 1);
    };
    const double ob = beyond(ours, ourOne), fb = beyond(floor, floorOne);
    std::printf("  a job of its first page alone: converter %.0f ms, floor process %.0f ms", Median(ourOne),
                Median(floorOne));
    if (!other.empty()) std::printf(", other build %.0f ms", Median(theirOne));
    std::printf("\n  a page beyond the first: converter %.2f ms, floor %.2f ms (%.2f x floor)", ob, fb, ob / fb);
    if (!other.empty()) {
        const double tb = beyond(theirs, theirOne);
        std::printf(", other build %.2f ms (converter takes %.2f x its time)", tb, ob / tb);
    }
    std::printf("\n");
    if (!other.empty()) {
        // The text of both builds, byte for byte, in both layouts.
        for (const DWORD keep : {1u, 0u}) {
            harness::SetDword(HKEY_CURRENT_USER, kUserKey, L"TXT: Keep formatting", keep);
            const std::wstring text = dir + L"\\page100000.txt";
            (void)RunMs(converter, WriteJob(dir, samplePages, samplePages.size()));
            const std::vector<BYTE> mine = harness::ReadFileBytes(text);
            (void)RunMs(other, WriteJob(dir, samplePages, samplePages.size()));
            std::printf("  text of the two builds, %s layout: %s (%zu bytes)\n", keep ? "column" : "plain",
                        mine == harness::ReadFileBytes(text) ? "identical" : "DIFFERENT", mine.size());
        }
    }
    return 0;
}

// Each page of a folder as a job of its own through both builds, in both
// layouts: the text they write, byte for byte.
int Compare(const std::wstring& folder, const std::wstring& other) {
    const std::wstring converter = harness::BinPath(L"tlvrdisp.exe");
    std::vector<std::wstring> pages;
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW((folder + L"\\*.emf").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do pages.push_back(folder + L"\\" + data.cFileName);
        while (::FindNextFileW(find, &data));
        ::FindClose(find);
    }
    std::sort(pages.begin(), pages.end());
    std::size_t same = 0, compared = 0;
    for (const DWORD keep : {1u, 0u}) {
        UseSettings(false);
        harness::SetDword(HKEY_CURRENT_USER, kUserKey, L"TXT: Keep formatting", keep);
        for (const std::wstring& page : pages) {
            const std::wstring dir = harness::FreshJobDirectory(L"job_bench_compare");
            const std::wstring text = dir + L"\\page100000.txt";
            auto run = [&](const std::wstring& program) {
                ::DeleteFileW(text.c_str());
                const DWORD code = harness::Run(harness::Quoted(program) + L" " + WriteJob(dir, {page}, 1), 600000);
                std::vector<BYTE> bytes = harness::ReadFileBytes(text);
                bytes.push_back(static_cast<BYTE>(code));  // the exit code counts too
                return bytes;
            };
            const bool identical = run(converter) == run(other);
            ++compared;
            same += identical ? 1 : 0;
            if (!identical)
                std::printf("  %s layout: %ls: DIFFERENT\n", keep ? "column" : "plain",
                            page.substr(page.find_last_of(L'\\') + 1).c_str());
        }
    }
    std::printf("%zu pages of %ls, both layouts: %zu of %zu runs give the same text and exit code as %ls\n",
                pages.size(), folder.c_str(), same, compared, other.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc >= 3 && mode == "--floor") return Floor(harness::Widen(argv[2]));
    if (argc >= 3 && mode == "--create-only") return CreateOnly(harness::Widen(argv[2]));
    tlvr::SetProgram(tlvr::ProgramKind::Converter);
    tlvr::ReadCommonSettings();
    harness::InstallPrinter();
    if (mode == "samples" && argc >= 3)
        return Samples(harness::Widen(argv[2]), argc > 3 ? harness::Widen(argv[3]) : L"",
                       argc > 4 ? std::max(1, std::atoi(argv[4])) : 5);
    if (mode == "scale" && argc >= 3) {
        std::vector<std::size_t> counts;
        for (int i = 2; i < argc; ++i) counts.push_back(static_cast<std::size_t>(std::max(1, std::atoi(argv[i]))));
        return Scale(counts);
    }
    if (mode == "fonts") return Fonts(argc > 2 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[2]))) : 50);
    if (mode == "memory") return Memory();
    if (mode == "compare" && argc >= 4) return Compare(harness::Widen(argv[2]), harness::Widen(argv[3]));
    std::fprintf(stderr,
                 "usage: job_bench.exe samples <folder> [other tlvrdisp.exe] [rounds] | scale <pages...> | "
                 "fonts [pages] | memory | compare <folder of pages> <other tlvrdisp.exe>\n");
    return 2;
}
