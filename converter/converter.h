// The converter's run over one job: validation, the page loop writing the
// text files, the job file written whole, and the clean-up of the page files.
#pragma once

#include "job_file.h"
#include "job_profile.h"
#include "page_extract.h"
#include "settings.h"

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tlvr {

// Everything the converter knows of its one job, made in wWinMain and
// handed down: the job file as read, the settings, the page extraction (with
// the caches and figures its pages share), the text files listed so far.
struct ConverterJob {
    std::u16string jobPath;
    JobProfile jobFile;  // as read at the start, in one piece
    ConversionSettings settings;
    std::uint32_t pageCount = 0;                        // [EMF] "Count"
    std::map<std::uint32_t, std::u16string> pageNames;  // [EMF] "File<i>" by i
    // The job's files as the file system resolves their names, for comparing:
    // each listed page's and its text file's (in the order of pageNames), the
    // job file's own.
    std::vector<std::u16string> resolvedPages, resolvedTexts;
    std::u16string resolvedJobFile;
    UINT progressMessage = 0;
    std::unique_ptr<PageExtraction> extraction;                          // made once the settings are known
    std::vector<std::pair<std::u16string, std::u16string>> textListing;  // [TXT] as this run leaves it
    StepSeam afterStep;                                                  // for tests only; empty in the shipped program
};

// Runs the converter on its command line; returns the exit code.
[[nodiscard]] int ConverterMain(ConverterJob& job, const std::u16string& commandLine);

// Converts every page of the job into text files as the settings say and
// notes them for [TXT]. False at the first failing page (already reported).
[[nodiscard]] bool WriteTextFiles(ConverterJob& job);

}  // namespace tlvr
