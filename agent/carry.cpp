#include "carry.h"

#include "delivery.h"
#include "job_journal.h"
#include "job_trust.h"
#include "log.h"
#include "program.h"
#include "recovery.h"
#include "report.h"
#include "spooler.h"
#include "text.h"
#include "wide.h"

namespace tlvr {
namespace {

void ReportUnfinished(const std::u16string& jobFile, std::u16string_view why, std::uint32_t code, DWORD error) {
    ReportError(FormatLine(u"The print job could not be finished: %s\n%s", {why, jobFile}), code, error);
}

void LogJobId(const JobFacts& facts, std::u16string_view format, std::u16string_view stage = {}) {
    if (!LogSwitchOn()) return;
    const auto jobId = static_cast<std::int32_t>(facts.jobId);
    WriteLogLine(stage.empty() ? FormatLine(format, {jobId}) : FormatLine(format, {stage, jobId}));
}

// A job taken up after the agent carrying it ended. False when it ends here
// (reported); `facts` are then read, and `convertedBefore` tells whether its
// text was made already.
bool JudgeResumedJob(ClaimedJob& job, const AgentIdentity& agent, JobJournal& ends, JobFacts& facts,
                     bool& convertedBefore) {
    const RecordState state = job.record->State();
    EndLeftHelpers(state, agent.self);
    const std::u16string& jobFile = job.jobFile;
    if (state.stage == JobStage::HandingOver) {
        ReportUnfinished(jobFile,
                         u"the agent carrying it ended while handing it over to the client application, so the client "
                         u"may have it; it is not handed over a second time.",
                         0xF007, ERROR_OPERATION_ABORTED);
        ends.End(JobEnd::PossiblyDelivered);
        return false;
    }
    const std::size_t deaths = AgentDeaths(state);
    if (deaths >= kMaxAgentDeaths) {
        ReportError(
            FormatLine(u"The print job was not finished: the agent ended %d times while carrying it, so it is not "
                       u"taken up again. Its files are kept:\n%s",
                       {static_cast<long long>(deaths), jobFile}),
            0xF010, ERROR_PROCESS_ABORTED);
        ends.End(JobEnd::GivenUp);
        return false;
    }
    // The checks of a fresh pickup.
    if (::GetFileAttributesW(W(jobFile)) == INVALID_FILE_ATTRIBUTES) {
        ReportUnfinished(jobFile, u"its job description file is gone.", 0xF005, ::GetLastError());
        ends.End(JobEnd::Reported);
        return false;
    }
    // A job its claim took up was checked there.
    DWORD error = 0;
    if (!job.ownerChecked && !JobFileOwnerTrusted(jobFile, error)) {
        LogLine(u"Job description file not made for this user: job refused.");
        ReportError(u"Failed to get print job info.", 0xF005, error);
        ends.End(JobEnd::Reported);
        return false;
    }
    RecordLine attempt;
    attempt.kind = RecordLine::Kind::Attempt;
    attempt.agent = agent.self;
    if (!job.record->Append(attempt)) LogLine(u"The job's record could not be written.");
    facts = ReadJobFacts(jobFile);
    // The converter may have written the text and removed the pages before
    // its agent could note it.
    convertedBefore = state.stage >= JobStage::Converted || ConversionDone(facts);
    LogJobId(facts, u"Print job taken up again after its agent ended (%s). JobID=%d",
             convertedBefore ? JobStageName(JobStage::Converted) : JobStageName(JobStage::Taken));
    return true;
}

}  // namespace

void CarryJob(ClaimedJob& job, const AgentIdentity& agent) {
    LogLine(u"Processing thread started.");
    CleanUpPrintedJobs();
    // The job file is read here once, and again only after a helper that
    // rewrites it.
    JobFacts facts;
    bool convertedBefore = false;
    if (job.resumed) {
        JobJournal ends(job, false);
        if (!JudgeResumedJob(job, agent, ends, facts, convertedBefore)) return;
    } else {
        facts = ReadJobFacts(job.jobFile);
        LogJobId(facts, u"Print job info successfully retrieved. JobID=%d");
    }
    JobJournal journal(job, convertedBefore);
    journal.End(DeliverJob(journal, facts));
}

}  // namespace tlvr
