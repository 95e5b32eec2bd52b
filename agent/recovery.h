// What agents of this user that have ended left behind: jobs in flight, the
// helper processes started for them, and records of ended jobs that no path
// names any more.
#pragma once

#include "pickup.h"

#include <vector>

namespace tlvr {

// Opens every record of the user's folder whose agent has ended before the
// job ended; those jobs are this agent's to finish now. Records of ended jobs
// whose path no longer names the file they carried (or that are older than
// a month) are removed.
[[nodiscard]] std::vector<ClaimedJob> TakeUpLeftJobs(const AgentIdentity& agent);

// Ends the helper processes that agents which carried the job and have ended
// left running (or suspended, when an agent ended between starting one and
// letting it run): those the record names, and the helpers those agents
// started. Only processes that are one of the helper programs beside this
// agent are ended, never another program.
void EndLeftHelpers(const RecordState& state, const ProcessStamp& self);

}  // namespace tlvr
