// A claimed job's road on its processing thread: a job taken up from an
// agent that ended is first judged by how far it came, then every job runs
// the helpers and is delivered, and its end is written into its records.
#pragma once

#include "pickup.h"

namespace tlvr {

void CarryJob(ClaimedJob& job, const AgentIdentity& agent);

}  // namespace tlvr
