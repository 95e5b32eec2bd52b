// Where a printer side leaves jobs for the agents: one registry value per
// job, under HKLM\Software\TALVERIN\Jobs, in a key of the user the job is
// for or in "Shared" for a job any user's agent may take. The value's name
// is unique to the job (so no job is ever stored over another, and a printer
// side never waits for an agent), its data the job description file's path.
//
// The keys' access lists let each user remove the values of their own key
// (and every user those of "Shared"), while the settings key above them stays
// writable by the administrators only. Only the printer side's accounts make
// the keys: a key made by anybody else is not used.
//
// The old place, values named after the user, "Shared", "SYSTEM" (and in
// legacy mode "Print Job") directly in HKLM\Software\TALVERIN, is still read
// for printer sides that know only that.
#pragma once

#include "unique_handle.h"

#include <windows.h>

#include <string>
#include <vector>

namespace tlvr {

// "Software\TALVERIN\Jobs", its user keys and "Shared", below HKEY_LOCAL_MACHINE.
[[nodiscard]] std::u16string JobStoreKeyPath();
[[nodiscard]] std::u16string UserJobKeyPath(const std::u16string& userName);
[[nodiscard]] std::u16string SharedJobKeyPath();

// The access lists (SDDL): the jobs key, a user's key (with that user's
// SID), the shared key.
[[nodiscard]] std::u16string JobStoreSecurity();
[[nodiscard]] std::u16string UserJobKeySecurity(const std::u16string& userSid);
[[nodiscard]] std::u16string SharedJobKeySecurity();

// Makes (where missing) the jobs key and, inside it, the key `subkey` with the
// access list `sddl`, and opens it with `access`. A key that exists but was
// made by an account that is not the printer side's nor this user's is not
// used: the result is empty and `error` is ERROR_ACCESS_DENIED.
[[nodiscard]] UniqueKey CreateJobKey(const std::u16string& subkey, const std::u16string& sddl, REGSAM access,
                                     LONG& error);

// A unique name for a job's value: the time, the storing process and a
// counter, so that names sort in the order jobs were stored.
[[nodiscard]] std::u16string NewJobValueName();

// One job waiting in a store.
struct StoredJob {
    std::u16string keyPath;  // below HKEY_LOCAL_MACHINE
    std::u16string valueName;
    std::u16string jobFile;
    bool oldPlace = false;  // a value of the old place (one job at a time, may be stored again)
    bool readable = true;   // false: the data is no path of at most 259 characters
};

// Every job of a key of the new place, in the order they were stored.
[[nodiscard]] std::vector<StoredJob> ListStoredJobs(const std::u16string& keyPath);

// The job path a value holds; false when the value is missing or holds no
// path of at most 259 characters (`error` says which).
[[nodiscard]] bool ReadJobPath(HKEY key, const std::u16string& valueName, std::u16string& path, LONG& error);

}  // namespace tlvr
