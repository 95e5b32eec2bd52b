// Claiming jobs. A pass looks at every store this agent may take jobs from
// (job_store.h) and claims each job it finds, one at a time, as long as it
// has room to carry them. A claim is one operation that only one caller can
// win: the creation of the job's record in the user's records folder (among
// the agents of the user) and, for a job that agents of several users may
// take, of its claim in the machine's folder (among all agents). Both are
// on the disk before the job's value is removed, so a cut of power that
// takes the removal back cannot give the job to a second agent: its record
// says where it stands.
#pragma once

#include "job_record.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tlvr {

// What a pass needs to know of its agent: set at start-up, read-only later.
struct AgentIdentity {
    std::u16string userName;
    bool legacyMode = false;
    RecordFolders folders;
    ProcessStamp self;
};

// A job this agent carries: its records are held open (and so tell others
// that it runs) until the job ends.
struct ClaimedJob {
    std::u16string jobFile;
    std::unique_ptr<RecordFile> record;  // in the user's folder
    std::unique_ptr<RecordFile> claim;   // in the machine's folder, for a job several users' agents may take
    bool resumed = false;                // taken up after the agent that carried it ended
    bool ownerChecked = false;           // the job file's owner was found trusted at the claim
};

// A report the pass could not make itself (it runs on the main thread,
// which must never wait for a box).
struct PendingReport {
    std::u16string text;
    std::uint32_t code = 0;
    unsigned long error = 0;
    bool reserved = false;  // its code's box place is taken (ReserveBox)
};

struct PassResult {
    std::vector<ClaimedJob> claimed;
    std::size_t userEventJobsSeen = 0;  // jobs found that the user's print event announces
    bool heldByOthers = false;          // a job stays whose claim somebody holds without carrying it
    long keyError = 0;                  // the settings key could not be opened (a registry error code)
    std::vector<PendingReport> reports;
};

// Claims at most `room` jobs. A job whose record shows that an agent of this
// user ended while carrying it is taken up (ClaimedJob::resumed).
[[nodiscard]] PassResult RunPickupPass(const AgentIdentity& agent, std::size_t room);

}  // namespace tlvr
