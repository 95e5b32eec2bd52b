// Processing of a picked-up job: helper programs, then delivery to the client.
#pragma once

#include "job_journal.h"

namespace tlvr {

// Runs the job from the delivery settings to the closing steps; returns how
// it ended (written into the journal where the end must be on the disk at
// once, as when the client has the job).
JobEnd DeliverJob(JobJournal& journal);

}  // namespace tlvr
