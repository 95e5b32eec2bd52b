#include "job_journal.h"

#include "log.h"

namespace tlvr {

JobJournal::JobJournal(ClaimedJob& job, bool convertedBefore) : job_(job), convertedBefore_(convertedBefore) {}

// The machine's claim gets the stages and the end too: another user's agent
// that finds the job's path stored again tells a second store of this job
// from a new job by what the claim says.
void JobJournal::AppendToBoth(const RecordLine& line) {
    if (job_.record && !job_.record->Append(line)) LogLine(u"The job's record could not be written.");
    if (job_.claim) (void)job_.claim->Append(line);
}

void JobJournal::Stage(JobStage stage) {
    RecordLine line;
    line.kind = RecordLine::Kind::Stage;
    line.stage = stage;
    line.identity = IdentityOfFile(job_.jobFile);
    AppendToBoth(line);
}

void JobJournal::Helper(HANDLE process) {
    RecordLine line;
    line.kind = RecordLine::Kind::Helper;
    line.agent = StampOfProcess(process);
    if (job_.record && !job_.record->Append(line)) LogLine(u"The job's record could not be written.");
}

void JobJournal::End(JobEnd end) {
    if (end_) return;
    end_ = end;
    RecordLine line;
    line.kind = RecordLine::Kind::End;
    line.end = end;
    line.identity = IdentityOfFile(job_.jobFile);
    AppendToBoth(line);
}

}  // namespace tlvr
