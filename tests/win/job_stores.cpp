/*
 * Reaches the job stores and records through the library's own helpers: job keys under HKLM
 * Software\TALVERIN\Jobs, each user's records folder and the machine's claims folder. Paths stay
 * std::wstring for the tests and are turned into and out of the library's UTF-16 strings with U16
 * and W at each call. An empty user name stands for the current user.
 */
#include "job_stores.h"

#include "harness/events.h"
#include "harness/files.h"
#include "job_record.h"
#include "job_store.h"
#include "object_trust.h"
#include "unique_handle.h"
#include "wide.h"

namespace harness {
namespace {

// Turns a library UTF-16 string into the std::wstring the tests compare with.
std::wstring Wide(const std::u16string& text) { return std::wstring(tlvr::W(text)); }

}  // namespace

std::wstring UserJobKey(const std::wstring& user) {
    return L"Software\\TALVERIN\\Jobs\\" + (user.empty() ? CurrentUserName() : user);
}

std::wstring SharedJobKey() { return L"Software\\TALVERIN\\Jobs\\Shared"; }

// Paths come back in the order ListStoredJobs gives them.
std::vector<std::wstring> StoredJobs(const std::wstring& keyPath) {
    std::vector<std::wstring> paths;
    for (const tlvr::StoredJob& job : tlvr::ListStoredJobs(tlvr::U16(keyPath.c_str())))
        paths.push_back(Wide(job.jobFile));
    return paths;
}

// Creates the key when it is absent, asking only for KEY_SET_VALUE, and names the value with
// NewJobValueName. The size counts the terminating null: "C:\a" takes (4 + 1) * 2 = 10 bytes.
bool StoreJob(const std::wstring& keyPath, const std::wstring& jobFile) {
    tlvr::UniqueKey key;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.put(),
                          nullptr) != ERROR_SUCCESS)
        return false;
    const std::u16string name = tlvr::NewJobValueName();
    return ::RegSetValueExW(key.get(), tlvr::W(name), 0, REG_SZ, reinterpret_cast<const BYTE*>(jobFile.c_str()),
                            static_cast<DWORD>((jobFile.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

std::wstring RecordFolderOf(const std::wstring& user) {
    return L"C:\\users\\" + (user.empty() ? CurrentUserName() : user) + L"\\AppData\\Local\\TALVERIN\\Records";
}

std::wstring ClaimsFolder() { return L"C:\\ProgramData\\TALVERIN\\Claims"; }

std::vector<std::wstring> RecordFiles(const std::wstring& folder) {
    std::vector<std::wstring> files;
    for (const std::u16string& file : tlvr::ListRecords(tlvr::U16(folder.c_str()))) files.push_back(Wide(file));
    return files;
}

// RecordPath turns the folder and job file into the record's path; a record that is absent reads
// as no bytes, so the string is empty.
std::string RecordOf(const std::wstring& folder, const std::wstring& jobFile) {
    const std::u16string path = tlvr::RecordPath(tlvr::U16(folder.c_str()), tlvr::U16(jobFile.c_str()));
    const std::vector<BYTE> bytes = ReadFileBytes(Wide(path));
    return std::string(bytes.begin(), bytes.end());
}

// READ_CONTROL is the only right asked for, which is enough to read the key's security descriptor;
// a key that cannot be opened gives an empty string.
std::wstring KeyAccessText(const std::wstring& keyPath) {
    tlvr::UniqueKey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, READ_CONTROL, key.put()) != ERROR_SUCCESS) return {};
    return Wide(tlvr::KeyAccessText(key.get()));
}

}  // namespace harness
