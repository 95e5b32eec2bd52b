// Log storm (not a test): many processes write the shared log at once through
// the real logging code, then the log is counted. Run by hand under Wine:
//
//   log_storm.exe [processes [threads [lines]]]     (default 20 1 2000)
//
// It prints how many lines landed whole, how many were lost and how many
// entries are torn or mixed, and how long the writing took.
#include "harness/files.h"
#include "harness/log.h"
#include "harness/processes.h"
#include "log_writer.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--write") == 0)
        return tests::RunLogWriter(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    const int processes = argc > 1 ? std::atoi(argv[1]) : 20;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 1;
    const int lines = argc > 3 ? std::atoi(argv[3]) : 2000;
    if (processes <= 0 || threads <= 0 || lines <= 0) {
        std::fprintf(stderr, "usage: log_storm [processes [threads [lines]]]\n");
        return 2;
    }

    harness::DeleteLog();
    std::vector<std::string> tags;
    std::vector<tlvr::ProcessHandles> writers;
    const ULONGLONG start = ::GetTickCount64();
    for (int p = 0; p < processes; ++p) {
        tags.push_back("P" + std::to_string(p));
        writers.push_back(harness::StartProcess(harness::Quoted(harness::BinPath(L"log_storm.exe")) + L" --write " +
                                                harness::Widen(tags.back()) + L" " + std::to_wstring(threads) + L" " +
                                                std::to_wstring(lines)));
        if (!writers.back().process) {
            std::fprintf(stderr, "cannot start writer %d (error %lu)\n", p, ::GetLastError());
            return 1;
        }
    }
    int failed = 0;
    for (tlvr::ProcessHandles& w : writers) failed += harness::WaitExit(w, 600000) != 0;
    const ULONGLONG elapsed = ::GetTickCount64() - start;

    const tests::LogTally tally = tests::TallyWriterLines(tags, threads, lines);
    std::printf("%d processes x %d threads x %d lines: %zu lines expected\n", processes, threads, lines,
                tally.expected);
    std::printf("  whole %zu, lost %zu, repeated %zu, torn or mixed entries %zu, start lines %zu of %d\n", tally.whole,
                tally.lost, tally.repeated, tally.torn, tally.starts, processes);
    std::printf("  writing took %llu ms (%.1f lines/s); writers failed: %d\n", elapsed,
                elapsed ? 1000.0 * static_cast<double>(tally.expected) / static_cast<double>(elapsed) : 0.0, failed);
    harness::DeleteLog();
    return 0;
}
