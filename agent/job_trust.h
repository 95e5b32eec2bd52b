// The job description file as the agent reads it, and which files of a job
// the agent may act on. Anyone may set a print event,
// and the agent's users may write job values, so a job value can name a file
// that no printer side made: the agent deletes only what a printer side could
// have made for this user.
#pragma once

#include "job_facts.h"

#include <windows.h>

#include <string>

namespace tlvr {

// False when the job file's owner is known and is neither this user, the
// local system, LocalService, NetworkService nor the administrators, or its owner cannot be read; `error`
// then holds the reason. A missing file passes (nothing to protect; the
// converter reports it), as does a file on a volume that keeps no owners.
[[nodiscard]] bool JobFileOwnerTrusted(const std::u16string& jobFile, DWORD& error);

// The job file's facts, read in one look. A file that is missing, or cannot
// be read (logged), gives the facts of an empty one, as the profile
// functions give for a missing key.
[[nodiscard]] JobFacts ReadJobFacts(const std::u16string& jobFile);

// Deletes the job description file, but only a file that is one: its
// [Device] "DeviceName" is the printer's name; with it, the text files listed
// in [TXT] that lie beside it. `facts` are the file's as it is now.
void DiscardJobFile(const std::u16string& jobFile, const JobFacts& facts);

// Deletes the page files listed in [EMF] that lie beside the job file, then
// the job file itself and its text files (as DiscardJobFile).
void DiscardJobAndPages(const std::u16string& jobFile, const JobFacts& facts);

}  // namespace tlvr
