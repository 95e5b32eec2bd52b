#include "pickup.h"

#include "job_store.h"
#include "job_trust.h"
#include "log.h"
#include "program.h"
#include "text.h"
#include "wide.h"

namespace tlvr {
namespace {

// A job found in a store, and whose it is to take.
struct Candidate {
    StoredJob stored;
    bool own = false;        // from a store of this user's own jobs: nobody else would take it
    bool shared = false;     // agents of several users may take it: it needs the machine's claim
    bool userEvent = false;  // a job the user's print event announces (own, or the old "SYSTEM")
};

enum class ClaimOutcome {
    Claimed,
    Replay,            // carried already; the value was a second store of it
    CarriedHere,       // another agent of this user carries it
    CarriedElsewhere,  // an agent of another user took it
    Held,              // a claim somebody holds stands in its way; tried again later
    Refused,           // the job file was not made for this user (reported)
    NotForUs,          // another user's job in a shared store; it stays
    Failed,            // the records could not be made (logged); it stays
};

constexpr int kClaimTries = 4;

// Removes the job's value once its claim is made: a value of the new place
// holds only this job; one of the old place only while it still holds its
// path, as a printer side may have stored the next job there meanwhile. The
// store is flushed where the system keeps it apart from the records: the
// records already say the job is taken, whatever a power cut does to this.
void RemoveValue(const StoredJob& job) {
    UniqueKey key;
    LONG result = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, W(job.keyPath), 0, KEY_SET_VALUE | KEY_QUERY_VALUE, key.put());
    if (result == ERROR_SUCCESS && job.oldPlace) {
        std::u16string current;
        LONG readError = 0;
        if (!ReadJobPath(key.get(), job.valueName, current, readError) || current != job.jobFile) return;
    }
    if (result == ERROR_SUCCESS) result = ::RegDeleteValueW(key.get(), W(job.valueName));
    if (result == ERROR_SUCCESS) {
        (void)::RegFlushKey(key.get());
    } else if (result != ERROR_FILE_NOT_FOUND) {
        LogLine(
            FormatLine(u"Job value \"%s\" in HKLM\\%s could not be removed (error %d); its job is claimed and "
                       u"will not be carried twice.",
                       {job.valueName, job.keyPath, static_cast<long long>(result)}));
    }
}

std::vector<Candidate> FindCandidates(const AgentIdentity& agent, LONG& keyError) {
    std::vector<Candidate> found;
    if (!agent.legacyMode) {
        for (StoredJob& job : ListStoredJobs(UserJobKeyPath(agent.userName)))
            found.push_back({std::move(job), true, false, true});
        for (StoredJob& job : ListStoredJobs(SharedJobKeyPath())) found.push_back({std::move(job), false, true, false});
    }
    UniqueKey key;
    keyError = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, W(SettingsKeyPath()), 0, KEY_QUERY_VALUE, key.put());
    if (keyError != ERROR_SUCCESS) return found;
    struct OldValue {
        std::u16string name;
        bool own;
    };
    std::vector<OldValue> names;
    if (agent.legacyMode) names = {{u"Print Job", false}, {u"SYSTEM", false}};
    else names = {{agent.userName, true}, {u"Shared", false}, {u"SYSTEM", false}};
    for (const OldValue& value : names) {
        std::u16string path;
        LONG error = 0;
        const bool readable = ReadJobPath(key.get(), value.name, path, error);
        if (!readable && error == ERROR_FILE_NOT_FOUND) continue;
        const bool userEvent = value.own || value.name == u"SYSTEM" || value.name == u"Print Job";
        found.push_back(
            {StoredJob{SettingsKeyPath(), value.name, path, true, readable}, value.own, !value.own, userEvent});
    }
    return found;
}

RecordLine ClaimLine(const AgentIdentity& agent, const Candidate& c, const std::optional<FileIdentity>& identity) {
    RecordLine line;
    line.kind = RecordLine::Kind::Claimed;
    line.path = c.stored.jobFile;
    line.value = c.stored.keyPath + u"\\" + c.stored.valueName;
    line.user = agent.userName;
    line.agent = agent.self;
    line.identity = identity;
    line.shared = c.shared;
    return line;
}

RecordLine AttemptLine(const AgentIdentity& agent) {
    RecordLine line;
    line.kind = RecordLine::Kind::Attempt;
    line.agent = agent.self;
    return line;
}

// What an existing record of the job's path says, for a new claim.
enum class Prior { Replay, HeldByCarrier, TakenOver, Retry };

Prior LookAtPriorRecord(const std::u16string& recordPath, const std::optional<FileIdentity>& current,
                        std::unique_ptr<RecordFile>& takenOver) {
    const std::optional<std::vector<RecordLine>> lines = ReadRecord(recordPath);
    if (!lines) return Prior::Retry;  // gone meanwhile
    switch (JudgePriorRecord(FoldRecord(*lines), current)) {
    case PriorRecord::Replay:
        return Prior::Replay;
    case PriorRecord::Superseded:
        (void)SetRecordAside(recordPath);
        return Prior::Retry;
    case PriorRecord::InFlight:
        break;
    }
    switch (RecordFile::TakeOver(recordPath, takenOver)) {
    case RecordFile::Outcome::Opened:
        return Prior::TakenOver;
    case RecordFile::Outcome::Held:
        return Prior::HeldByCarrier;
    default:
        return Prior::Retry;
    }
}

// The machine's claim of a job several users' agents may take.
ClaimOutcome ClaimForMachine(const AgentIdentity& agent, const Candidate& c,
                             const std::optional<FileIdentity>& identity, std::unique_ptr<RecordFile>& claim) {
    if (agent.folders.machine.empty()) return ClaimOutcome::Failed;
    const std::u16string claimPath = RecordPath(agent.folders.machine, c.stored.jobFile);
    for (int attempt = 0; attempt < kClaimTries; ++attempt) {
        switch (RecordFile::CreateNew(claimPath, claim)) {
        case RecordFile::Outcome::Opened:
            return claim->Append(ClaimLine(agent, c, identity)) ? ClaimOutcome::Claimed : ClaimOutcome::Failed;
        case RecordFile::Outcome::Exists:
            break;
        default:
            return ClaimOutcome::Failed;
        }
        switch (LookAtPriorRecord(claimPath, identity, claim)) {
        case Prior::Replay:
            return ClaimOutcome::Replay;
        case Prior::HeldByCarrier: {
            // A running agent carries it, or somebody holds a claim without
            // carrying it: then the job stays and is tried again.
            const std::optional<std::vector<RecordLine>> lines = ReadRecord(claimPath);
            return lines && FoldRecord(*lines).claimed ? ClaimOutcome::CarriedElsewhere : ClaimOutcome::Held;
        }
        case Prior::TakenOver: {
            const RecordState state = claim->State();
            // The agent of another user that claimed it has ended: the job is
            // in that user's records and goes on when that user's agent
            // starts again.
            if (state.claimed && state.user != agent.userName) {
                claim->Close();
                claim.reset();
                return ClaimOutcome::CarriedElsewhere;
            }
            // A claim with nothing in it (its maker ended at once, or it is
            // nobody's) or an earlier one of this user's: it is this agent's now.
            if (!state.claimed && !claim->Append(ClaimLine(agent, c, identity))) return ClaimOutcome::Failed;
            return ClaimOutcome::Claimed;
        }
        case Prior::Retry:
            break;
        }
    }
    return ClaimOutcome::Held;
}

ClaimOutcome Claim(const AgentIdentity& agent, const Candidate& c, ClaimedJob& job, PassResult& result) {
    DWORD ownerError = 0;
    if (!JobFileOwnerTrusted(c.stored.jobFile, ownerError)) {
        // Only this user's agents read the user's own store: nobody else
        // would take the job, and it is refused. A shared job stays for the
        // agent of the user it belongs to.
        if (!c.own) return ClaimOutcome::NotForUs;
        RemoveValue(c.stored);
        LogLine(u"Job description file not made for this user: job refused.");
        result.reports.push_back({u"Failed to get print job info.", 0xF005, ownerError});
        return ClaimOutcome::Refused;
    }
    job.ownerChecked = true;
    if (agent.folders.user.empty()) return ClaimOutcome::Failed;
    const std::optional<FileIdentity> identity = IdentityOfFile(c.stored.jobFile);
    const std::u16string recordPath = RecordPath(agent.folders.user, c.stored.jobFile);
    for (int attempt = 0; attempt < kClaimTries; ++attempt) {
        std::unique_ptr<RecordFile> record;
        const RecordFile::Outcome made = RecordFile::CreateNew(recordPath, record);
        if (made == RecordFile::Outcome::Failed) return ClaimOutcome::Failed;
        if (made == RecordFile::Outcome::Exists) {
            switch (LookAtPriorRecord(recordPath, identity, record)) {
            case Prior::Replay:
                return ClaimOutcome::Replay;
            case Prior::HeldByCarrier: {
                // Its carrier removes the value once its claim is whole (its
                // first attempt is written); one that still holds the job then
                // was stored again while the job is in flight.
                const std::optional<std::vector<RecordLine>> lines = ReadRecord(recordPath);
                const bool whole = lines && !FoldRecord(*lines).attempts.empty();
                return whole ? ClaimOutcome::CarriedHere : ClaimOutcome::Held;
            }
            case Prior::TakenOver:
                // An agent of this user that ended left it: taken up here.
                job.resumed = record->State().claimed;
                break;
            case Prior::Retry:
                continue;
            }
        }
        if (!job.resumed && !record->Append(ClaimLine(agent, c, identity))) {
            record->Discard();
            return ClaimOutcome::Failed;
        }
        if (c.shared) {
            const ClaimOutcome machine = ClaimForMachine(agent, c, identity, job.claim);
            if (machine != ClaimOutcome::Claimed) {
                // Another agent took it: this user's record of it goes.
                if (job.resumed) {
                    RecordLine end;
                    end.kind = RecordLine::Kind::End;
                    end.end = JobEnd::Superseded;
                    (void)record->Append(end);
                    record->Close();
                } else {
                    record->Discard();
                }
                return machine;
            }
        }
        job.jobFile = c.stored.jobFile;
        job.record = std::move(record);
        return ClaimOutcome::Claimed;
    }
    return ClaimOutcome::Held;
}

}  // namespace

PassResult RunPickupPass(const AgentIdentity& agent, std::size_t room) {
    PassResult result;
    for (const Candidate& c : FindCandidates(agent, result.keyError)) {
        // A value that names no job can never be taken: it is left where it
        // is, and counts as no job (a print event that finds only such a
        // value is reported as one that found none).
        if (!c.stored.readable) continue;
        if (c.userEvent) ++result.userEventJobsSeen;
        if (result.claimed.size() >= room) break;
        ClaimedJob job;
        switch (Claim(agent, c, job, result)) {
        case ClaimOutcome::Claimed:
            if (!job.resumed) (void)job.record->Append(AttemptLine(agent));
            RemoveValue(c.stored);
            result.claimed.push_back(std::move(job));
            break;
        case ClaimOutcome::Replay:
            LogLine(FormatLine(u"Print job stored again after it was carried; it is not carried a second time:\n%s",
                               {c.stored.jobFile}));
            RemoveValue(c.stored);
            break;
        case ClaimOutcome::CarriedHere:
        case ClaimOutcome::CarriedElsewhere:
            // Its carrier removes the value; one left there now was stored
            // again while the job is in flight.
            LogLine(u"Print job is carried by another agent.");
            RemoveValue(c.stored);
            break;
        case ClaimOutcome::Held:
            LogLine(FormatLine(u"Print job is held by a claim nobody carries; it is tried again later:\n%s",
                               {c.stored.jobFile}));
            result.heldByOthers = true;
            break;
        case ClaimOutcome::NotForUs:
            LogLine(u"Job description file not made for this user: the job stays for the agent it belongs to.");
            break;
        case ClaimOutcome::Refused:
        case ClaimOutcome::Failed:
            break;
        }
    }
    return result;
}

}  // namespace tlvr
