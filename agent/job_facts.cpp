#include "job_facts.h"

#include "product.h"
#include "text.h"

#include <algorithm>

namespace tlvr {
namespace {

// The values of the keys File<i> with i below `end`, by i, empty ones left out.
std::vector<std::u16string> ListedFiles(const JobProfile& profile, std::u16string_view section, std::uint32_t end) {
    std::vector<std::u16string> files;
    for (auto& [index, value] : profile.FileKeys(section))
        if (index < end && !value.empty()) files.push_back(std::move(value));
    return files;
}

}  // namespace

JobFacts FactsOfJob(const JobProfile& profile) {
    JobFacts facts;
    facts.jobId = profile.Number(u"Document", u"JobID");
    facts.pageCount = profile.Number(u"EMF", u"Count");
    facts.textCount = profile.Number(u"TXT", u"Count");
    facts.isJobFile = profile.String(u"Device", u"DeviceName") == kProductWord;
    facts.cancelled =
        EqualsAsciiNoCase(profile.String(u"Document", u"PreprocessingResult", kPreprocessingResultCapacity), u"Cancel");
    const std::uint32_t pagesEnd = profile.ListedFileKeysEnd(u"EMF");
    facts.pagesListed = pagesEnd != 0;
    // A count beyond the keys names nothing more; keys beyond the count are
    // no pages of the job.
    facts.pages = ListedFiles(profile, u"EMF", std::min(facts.pageCount, pagesEnd));
    facts.textFiles = ListedFiles(profile, u"TXT", profile.ListedFileKeysEnd(u"TXT"));
    return facts;
}

}  // namespace tlvr
