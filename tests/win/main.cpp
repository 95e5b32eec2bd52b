// Windows test runner. Besides the tests it has two child modes:
//   win_tests.exe --log-writer <tag> <threads> <lines>
//     a second process writing to the shared log (log tests);
//   win_tests.exe --extract <page> <output> <keep formatting 0|1>
//     extracts one page in a process of its own (legacy mode, crash checks)
//     and writes its text as UTF-16LE; exit code 0, or 1 when it failed;
//   win_tests.exe --run-converter <job file> <bound in ms>
//     runs the converter beside this program as the agent does; exit code 0
//     when it ended in time, 1 when it could not run or was ended;
//   win_tests.exe --leave-suspended <program>
//     starts the program suspended and ends without letting it run, as an
//     agent that ends between making a helper and resuming it.
//   win_tests.exe --convert-stopping <step> <job file>
//     runs the converter's code on the job in this process, standing still
//     after the given step that leaves something on disk (converter_run.h).
#include "log_writer.h"
#include "harness/processes.h"
#include "converter_run.h"
#include "helpers.h"
#include "job_trust.h"
#include "page_extract.h"
#include "program.h"
#include "wide.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--log-writer") == 0)
        return tests::RunLogWriter(argv[2], std::stoi(argv[3]), std::stoi(argv[4]));
    if (argc == 5 && std::strcmp(argv[1], "--extract") == 0) {
        tlvr::SetProgram(tlvr::ProgramKind::Converter);
        tlvr::ReadCommonSettings();
        tlvr::PageExtraction job(std::atoi(argv[4]) != 0);
        std::u16string text;
        const std::string page = argv[2];
        if (!job.ExtractPageText(std::u16string(page.begin(), page.end()), text)) return 1;
        FILE* out = std::fopen(argv[3], "wb");
        if (!out) return 2;
        std::fwrite(text.data(), 2, text.size(), out);
        std::fclose(out);
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "--convert-stopping") == 0)
        return converter_run::ConvertStopping(std::atoi(argv[2]), harness::Widen(argv[3]));
    if (argc == 4 && std::strcmp(argv[1], "--run-converter") == 0) {
        tlvr::SetProgram(tlvr::ProgramKind::Agent);
        tlvr::ReadCommonSettings();
        const std::string text = argv[2];
        const std::u16string job(text.begin(), text.end());
        return tlvr::RunConverterWithin(job, tlvr::ReadJobFacts(job),
                                        static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)), nullptr)
                   ? 0
                   : 1;
    }
    if (argc == 3 && std::strcmp(argv[1], "--leave-suspended") == 0) {
        const std::string program = argv[2];
        std::wstring line(program.begin(), program.end());
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                              &startup, &info))
            return 1;
        ::CloseHandle(info.hThread);
        ::CloseHandle(info.hProcess);
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // A program a test started and left running would keep the test run's
    // output open: end them all.
    if (!std::getenv("TALVERIN_KEEP_LEFTOVERS")) harness::EndLeftoverPrograms();
    return result;
}
