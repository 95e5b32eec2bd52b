// The job stores and records as the tests see them: the jobs key's values,
// the users' record folders and the machine's claims.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace harness {

// "Software\TALVERIN\Jobs\<user>" (this user by default) and "...\Shared".
std::wstring UserJobKey(const std::wstring& user = {});
std::wstring SharedJobKey();

// The job paths the values of a key hold, in the order they were stored.
std::vector<std::wstring> StoredJobs(const std::wstring& keyPath);
// Stores a job as a printer side does, without setting an event.
bool StoreJob(const std::wstring& keyPath, const std::wstring& jobFile);

// A user's records folder (C:\users\<user>\AppData\Local\TALVERIN\Records)
// and the machine's claims folder (C:\ProgramData\TALVERIN\Claims).
std::wstring RecordFolderOf(const std::wstring& user = {});
std::wstring ClaimsFolder();
// The record files of a folder (*.job).
std::vector<std::wstring> RecordFiles(const std::wstring& folder);
// The bytes of the record of a job file in a folder ("" when there is none).
std::string RecordOf(const std::wstring& folder, const std::wstring& jobFile);

// A key's owner and access list as SDDL text ("" when it cannot be read).
std::wstring KeyAccessText(const std::wstring& keyPath);

}  // namespace harness
