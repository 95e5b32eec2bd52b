#include "job_trust.h"

#include "job_location.h"
#include "job_profile_file.h"
#include "log.h"
#include "unique_handle.h"
#include "wide.h"

#include <aclapi.h>

#include <vector>

namespace tlvr {
namespace {

bool OwnerIsThisUser(PSID owner) {
    UniqueKernelHandle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
    DWORD size = 0;
    (void)::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return false;
    std::vector<BYTE> buffer(size);
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return false;
    return ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid) != FALSE;
}

// Only a file that is a job description file ([Device] "DeviceName" is the
// printer's name) is deleted: a job value may name any file of the user's.
bool MayDiscard(const JobFacts& facts) {
    if (facts.isJobFile) return true;
    LogLine(u"Not a job description file: left in place.");
    return false;
}

// The converter's text files of a discarded job, where they lie beside the
// job file: without the job file nobody would ever find or remove them.
void DiscardTextFiles(const std::u16string& jobFile, const JobFacts& facts) {
    for (const std::u16string& text : facts.textFiles)
        if (LiesBesideJobFile(jobFile, text)) ::DeleteFileW(W(text));
}

}  // namespace

bool JobFileOwnerTrusted(const std::u16string& jobFile, DWORD& error) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    error = ::GetNamedSecurityInfoW(const_cast<wchar_t*>(W(jobFile)), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                    &owner, nullptr, nullptr, nullptr, &descriptor);
    const UniqueLocal held(descriptor);
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
    if (error != ERROR_SUCCESS) return false;
    // A volume without owners (FAT) lets anyone delete anything on it: a
    // check here would protect nothing and only refuse such printer sides.
    if (!owner) return true;
    // The spooler's components run as the local system, a printer side's own
    // service as LocalService or NetworkService; a printer side that
    // impersonates the printing user leaves that user as the owner.
    if (::IsWellKnownSid(owner, WinLocalSystemSid) || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
        ::IsWellKnownSid(owner, WinLocalServiceSid) || ::IsWellKnownSid(owner, WinNetworkServiceSid) ||
        OwnerIsThisUser(owner))
        return true;
    error = ERROR_ACCESS_DENIED;
    return false;
}

JobFacts ReadJobFacts(const std::u16string& jobFile) {
    JobProfile profile;
    if (!ReadJobProfile(jobFile, profile, MissingJobFile::Empty)) profile = JobProfile();
    return FactsOfJob(profile);
}

void DiscardJobFile(const std::u16string& jobFile, const JobFacts& facts) {
    if (!MayDiscard(facts)) return;
    DiscardTextFiles(jobFile, facts);
    ::DeleteFileW(W(jobFile));
}

void DiscardJobAndPages(const std::u16string& jobFile, const JobFacts& facts) {
    if (!MayDiscard(facts)) return;
    for (const std::u16string& page : facts.pages) {
        if (LiesBesideJobFile(jobFile, page)) ::DeleteFileW(W(page));
        else LogLine(u"Page file not beside the job description file: left in place.");
    }
    DiscardTextFiles(jobFile, facts);
    ::DeleteFileW(W(jobFile));
}

}  // namespace tlvr
