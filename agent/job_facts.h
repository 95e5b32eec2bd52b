// What a job's road needs to know of the job from its description file
// (platform-free): read in one look at the file, handed along the road, and
// read again only where a helper has rewritten the file. Every value is what
// the platform's profile functions give for its key.
#pragma once

#include "job_profile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tlvr {

// The capacity in which the preprocessor's answer is read, terminator included.
inline constexpr std::size_t kPreprocessingResultCapacity = 256;

struct JobFacts {
    std::uint32_t jobId = 0;      // [Document] JobID
    std::uint32_t pageCount = 0;  // [EMF] Count
    std::uint32_t textCount = 0;  // [TXT] Count
    // [Device] DeviceName is the printer's name: a file a printer side made,
    // which the agent may delete.
    bool isJobFile = false;
    // [Document] PreprocessingResult is "Cancel" (in any case).
    bool cancelled = false;
    // [EMF] lists a key File<n>: the pages are still named in the file.
    bool pagesListed = false;
    // The values of [EMF] File<i> for i below the count, and of [TXT]
    // File<i>, by i; empty values left out.
    std::vector<std::u16string> pages;
    std::vector<std::u16string> textFiles;
};

[[nodiscard]] JobFacts FactsOfJob(const JobProfile& profile);

// The converter wrote the text and removed the pages: converting again would
// find no pages.
[[nodiscard]] inline bool ConversionDone(const JobFacts& facts) noexcept {
    return !facts.pagesListed && facts.textCount > 0;
}

}  // namespace tlvr
