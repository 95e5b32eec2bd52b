// Processing of a picked-up job: helper programs, then delivery to the client.
#pragma once

#include "job_facts.h"
#include "job_journal.h"

namespace tlvr {

// Runs the job from the delivery settings to the closing steps; returns how
// it ended (written into the journal where the end must be on the disk at
// once, as when the client has the job). `facts` are the job file's as the
// job comes here; they are read again after each helper that rewrites the file.
JobEnd DeliverJob(JobJournal& journal, JobFacts& facts);

}  // namespace tlvr
