#include "job.h"

#include "agent.h"
#include "delivery.h"
#include "handover.h"
#include "inflight.h"
#include "job_trust.h"
#include "jobfile.h"
#include "log.h"
#include "program.h"
#include "report.h"
#include "spooler.h"
#include "text.h"
#include "unique_handle.h"
#include "wide.h"

#include <algorithm>
#include <memory>
#include <optional>

namespace tlvr {
namespace {

constexpr std::size_t kMaxJobPathChars = 259;

// The job value's data: the job file's path, at most 259 characters and its
// terminator (520 bytes). Longer data counts as missing.
LONG QueryJobPath(HKEY key, const std::u16string& name, std::u16string& path) {
    wchar_t buffer[kMaxJobPathChars + 1] = {};
    DWORD size = sizeof buffer;
    const LONG result = ::RegQueryValueExW(key, W(name), nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    if (result != ERROR_SUCCESS) return result;
    const std::size_t units = size / sizeof(wchar_t);
    std::size_t length = 0;
    while (length < units && buffer[length] != L'\0') ++length;
    if (length > kMaxJobPathChars) return ERROR_MORE_DATA;
    path = U16(buffer, length);
    return ERROR_SUCCESS;
}

// How long a processing thread waits for the lock of the user's own value.
// Only the user's own agents and the printer side can open it, and they hold
// it for a few registry calls; a holder that hangs must still not stop the
// agent's jobs, so after this the job is taken without the lock.
constexpr DWORD kUserLockWait = 10000;
// How long it waits for the lock of the values every agent may take. Every
// user can take that lock, so the wait is short: a user who holds it delays
// this job by no more than this. Without it the job is still taken only if
// the value holds what was read, and a printer side stores only into a free
// value.
constexpr DWORD kSharedLockWait = 150;

enum class PickupOutcome { Taken, NoValue, Lost, KeyUnreadable, AlreadyInFlight, NotForThisUser, Refused, Changed };

struct Pickup {
    PickupOutcome outcome = PickupOutcome::NoValue;
    LONG error = ERROR_SUCCESS;
    std::u16string jobFile;
    InFlightRecord record;
};

struct ValueChoice {
    std::u16string name;
    HandoverLock::Kind lock;
};

// The value names a thread looks at, in order, each with its own lock.
std::vector<ValueChoice> ValueChoices(std::uintptr_t startParameter, const std::u16string& userName) {
    const bool legacy = GetAgentState().legacyMode;
    std::vector<ValueChoice> choices;
    if (legacy) choices.push_back({u"Print Job", HandoverLock::Kind::Shared});
    else if (startParameter == 0) choices.push_back({userName, HandoverLock::Kind::User});
    else choices.push_back({u"Shared", HandoverLock::Kind::Shared});
    choices.push_back({u"SYSTEM", HandoverLock::Kind::Shared});
    return choices;
}

// While a thread takes a job without the value's lock (another program kept
// it past the wait), a file beside the job file, made only if it does not
// exist and gone when its handle closes, keeps the other threads of every
// agent from taking the same job at the same time. Whoever may write there
// may delete the job file as well, so the claim protects no less than the
// job itself. Nothing when the directory takes no such file: the job is then
// taken as before.
class UnlockedClaim {
public:
    explicit UnlockedClaim(const std::u16string& jobFile) {
        file_.reset(::CreateFileW(W(jobFile + u".~claim"), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
        if (!file_) taken_ = ::GetLastError() == ERROR_FILE_EXISTS;
    }
    // Another thread is taking this job right now.
    [[nodiscard]] bool takenByAnother() const noexcept { return taken_; }

private:
    UniqueFile file_;
    bool taken_ = false;
};

// Removes the value only while it still holds `jobFile`. False when the job
// is not this thread's: the value was gone (another thread took the job), or,
// without the lock, held another job (then whether another thread took this
// one cannot be told, so it is left to that thread).
bool RemoveValueIfUnchanged(HKEY key, const std::u16string& keyPath, const std::u16string& valueName,
                            const std::u16string& jobFile, bool locked) {
    UniqueKey writable;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, W(keyPath), 0, KEY_SET_VALUE, writable.put()) != ERROR_SUCCESS)
        return true;  // the value stays; the job goes on
    std::optional<UnlockedClaim> claim;
    if (!locked) {
        claim.emplace(jobFile);
        if (claim->takenByAnother()) return false;
    }
    std::u16string current;
    const LONG reread = QueryJobPath(key, valueName, current);
    if (reread == ERROR_FILE_NOT_FOUND) return false;
    if (reread == ERROR_SUCCESS && current != jobFile) {
        // Under the lock, only a printer side outside it can have stored the
        // next job meanwhile: that one stays for the thread its event starts.
        LogLine(u"Job value was replaced after it was read; the new job stays for the next thread.");
        return locked;
    }
    return ::RegDeleteValueW(writable.get(), W(valueName)) != ERROR_FILE_NOT_FOUND;
}

// Under the value's lock: reads the job value, checks that the job is this
// user's to take, moves it into the in-flight record and removes the value.
// A job another user's agent must take stays in its value. Reports nothing
// itself: no report is made while a lock is held.
// `expected`: only that job is taken; another one in the value stays for
// the thread of its own event.
bool TakeFromValue(HKEY key, const std::u16string& keyPath, const std::u16string& valueName, bool ownValue,
                   bool locked, const std::u16string* expected, Pickup& pickup) {
    pickup.error = QueryJobPath(key, valueName, pickup.jobFile);
    if (pickup.error != ERROR_SUCCESS) return false;
    if (expected && pickup.jobFile != *expected) {
        pickup.outcome = PickupOutcome::Changed;
        return true;
    }

    // A job already in flight (its agent ended between recording it and
    // removing the value) is taken up by the start-up of an agent, never twice.
    if (const std::optional<std::u16string> text = ReadInFlightRecord(pickup.jobFile)) {
        const std::optional<InFlightRecord> record = ParseInFlightRecord(*text);
        if (record && ProcessRunning(record->agent)) {
            pickup.outcome = PickupOutcome::Lost;  // its carrier is on it
        } else {
            (void)RemoveValueIfUnchanged(key, keyPath, valueName, pickup.jobFile, locked);
            pickup.outcome = PickupOutcome::AlreadyInFlight;
        }
        return true;
    }
    DWORD ownerError = 0;
    if (!JobFileOwnerTrusted(pickup.jobFile, ownerError)) {
        pickup.error = static_cast<LONG>(ownerError);
        // Only this user's agents read the user's own value: nobody else
        // would take the job, and it would block the user's later jobs.
        if (ownValue) {
            (void)RemoveValueIfUnchanged(key, keyPath, valueName, pickup.jobFile, locked);
            pickup.outcome = PickupOutcome::Refused;
        } else {
            pickup.outcome = PickupOutcome::NotForThisUser;
        }
        return true;
    }
    pickup.record.stage = JobStage::Taken;
    pickup.record.agent = ThisProcessStamp();
    const bool recorded = WriteInFlightRecord(pickup.jobFile, pickup.record);
    if (!recorded) LogLine(u"In-flight record could not be written; the job goes on without it.");
    if (RemoveValueIfUnchanged(key, keyPath, valueName, pickup.jobFile, locked)) {
        pickup.outcome = PickupOutcome::Taken;
    } else {
        if (recorded) RemoveInFlightRecord(pickup.jobFile);
        pickup.outcome = PickupOutcome::Lost;
    }
    return true;
}

Pickup TakeJobValue(const std::u16string& keyPath, const std::vector<ValueChoice>& choices,
                    const std::u16string& userName, const std::u16string* expected) {
    Pickup pickup;
    for (const ValueChoice& choice : choices) {
        const bool user = choice.lock == HandoverLock::Kind::User;
        HandoverLock lock(choice.lock, GetAgentState().legacyMode, userName, user ? kUserLockWait : kSharedLockWait);
        if (!lock.held())
            LogLine(FormatLine(u"Job hand-over lock of the value \"%s\" not obtained (error %d); the job is taken "
                               u"without it.",
                               {choice.name, static_cast<long long>(lock.error())}));
        else if (lock.abandoned()) LogLine(u"Job hand-over lock was abandoned by its previous owner.");

        UniqueKey key;
        pickup.error = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, W(keyPath), 0, KEY_READ, key.put());
        if (pickup.error != ERROR_SUCCESS) {
            pickup.outcome = PickupOutcome::KeyUnreadable;
            return pickup;
        }
        if (TakeFromValue(key.get(), keyPath, choice.name, user, lock.held(), expected, pickup)) return pickup;
    }
    pickup.outcome = PickupOutcome::NoValue;
    return pickup;
}

// Why a thread looks at the job values.
enum class PickupCause {
    Event,    // the value's event was set
    StartUp,  // the look at start-up: no job is a normal outcome
    Sweep,    // a job left without its event: gone or replaced meanwhile is normal
};

// Reads the job value and moves it into the in-flight record. The hand-over
// is exclusive: of several threads (of this agent or of other sessions'
// agents) that read the same value, only one takes the job; the others end
// quietly. `expected` (the sweep): the job that was left in the value.
std::optional<Pickup> PickUpJob(const std::u16string& keyPath, const std::vector<ValueChoice>& choices,
                                std::uintptr_t startParameter, const std::u16string& userName, PickupCause cause,
                                const std::u16string* expected = nullptr) {
    Pickup pickup = TakeJobValue(keyPath, choices, userName, expected);
    if (cause == PickupCause::Sweep && pickup.outcome == PickupOutcome::NoValue) pickup.outcome = PickupOutcome::Changed;
    switch (pickup.outcome) {
    case PickupOutcome::Changed:
        // Its printer side signalled after all, or another agent took it.
        LogLine(u"Print job left without its event was taken or replaced meanwhile; nothing to take up.");
        return std::nullopt;
    case PickupOutcome::KeyUnreadable:
        ReportError(FormatLine(u"Failed to open registry key\nHKLM\\Software\\%s", {kProductWord}), 0xF006,
                    static_cast<DWORD>(pickup.error));
        return std::nullopt;
    case PickupOutcome::NoValue:
        // Every agent's thread wakes for a shared job and one of them takes
        // it: for the others this is no failure. The user's own event
        // without a job still is one.
        if (cause != PickupCause::Event) return std::nullopt;
        if (startParameter == 1) {
            LogLine(u"Shared print job was taken by another agent.");
            return std::nullopt;
        }
        ReportError(u"Failed to get print job info.", 0xF005, static_cast<DWORD>(pickup.error));
        return std::nullopt;
    case PickupOutcome::Lost:
        LogLine(u"Print job was taken by another thread.");
        return std::nullopt;
    case PickupOutcome::AlreadyInFlight:
        LogLine(u"Print job is already in flight; it is taken up when its agent starts again.");
        return std::nullopt;
    case PickupOutcome::NotForThisUser:
        LogLine(u"Job description file not made for this user: the job stays for the agent it belongs to.");
        return std::nullopt;
    case PickupOutcome::Refused:
        LogLine(u"Job description file not made for this user: job refused.");
        ReportError(u"Failed to get print job info.", 0xF005, static_cast<DWORD>(pickup.error));
        return std::nullopt;
    case PickupOutcome::Taken:
        break;
    }
    if (cause == PickupCause::Sweep) LogLine(u"Print job left without its event was taken up.");
    if (LogSwitchOn()) {
        const auto jobId = static_cast<std::int32_t>(ReadJobInt(pickup.jobFile, u"Document", u"JobID"));
        WriteLogLine(FormatLine(u"Print job info successfully retrieved. JobID=%d", {jobId}));
    }
    return pickup;
}

// Carries a taken job to its end; the record goes once it is delivered or
// reported.
void CarryJob(Pickup& pickup, bool resumed) {
    InFlightJob job(pickup.jobFile, pickup.record, resumed);
    DeliverJob(pickup.jobFile);
    job.Finish();
}

void ProcessJob(std::uintptr_t startParameter, PickupCause cause) {
    const std::u16string keyPath = SettingsKeyPath();
    const std::u16string userName = ReadUserName();
    if (cause == PickupCause::Event) LogLine(u"Processing thread started.");
    CleanUpPrintedJobs();
    std::optional<Pickup> pickup =
        PickUpJob(keyPath, ValueChoices(startParameter, userName), startParameter, userName, cause);
    if (pickup) CarryJob(*pickup, false);
}

// Takes up a job left in `valueName` without its event, as its event's
// thread would have, provided the value still holds it under the lock.
void SweepJob(const LeftJob& left) {
    const std::u16string keyPath = SettingsKeyPath();
    const std::u16string userName = ReadUserName();
    for (std::uintptr_t startParameter : {std::uintptr_t{0}, std::uintptr_t{1}}) {
        for (const ValueChoice& choice : ValueChoices(startParameter, userName)) {
            if (choice.name != left.valueName) continue;
            CleanUpPrintedJobs();
            std::optional<Pickup> pickup =
                PickUpJob(keyPath, {choice}, startParameter, userName, PickupCause::Sweep, &left.jobFile);
            if (pickup) CarryJob(*pickup, false);
            return;
        }
    }
}

// ---- taking up what an ended agent left ----

void ReportUnfinished(const std::u16string& jobFile, std::u16string_view why, std::uint32_t code, DWORD error) {
    ReportError(FormatLine(u"The print job could not be finished: %s\n%s", {why, jobFile}), code, error);
}

// The converter wrote the text and removed the pages before the agent could
// mark it: converting again would find no pages.
bool ConversionDone(const std::u16string& jobFile) {
    return ListedFileKeysEnd(jobFile, u"EMF") == 0 && ReadJobInt(jobFile, u"TXT", u"Count") > 0;
}

void FinishRecoveredJob(const std::u16string& jobFile, const std::optional<InFlightRecord>& record) {
    if (!record) {
        ReportUnfinished(jobFile, u"its in-flight record is unreadable, so it is not known how far it came.", 0xF005,
                         ERROR_INVALID_DATA);
        RemoveInFlightRecord(jobFile);
        return;
    }
    for (const ProcessStamp& helper : record->helpers) EndHelperProcess(helper);
    if (record->stage == JobStage::HandingOver) {
        ReportUnfinished(jobFile,
                         u"the agent carrying it ended while handing it over to the client application; it is not "
                         u"handed over a second time.",
                         0xF007, ERROR_OPERATION_ABORTED);
        RemoveInFlightRecord(jobFile);
        return;
    }
    // The checks of a fresh pickup.
    DWORD error = 0;
    if (::GetFileAttributesW(W(jobFile)) == INVALID_FILE_ATTRIBUTES) {
        ReportUnfinished(jobFile, u"its job description file is gone.", 0xF005, ::GetLastError());
        RemoveInFlightRecord(jobFile);
        return;
    }
    if (!JobFileOwnerTrusted(jobFile, error)) {
        LogLine(u"Job description file not made for this user: job refused.");
        ReportError(u"Failed to get print job info.", 0xF005, error);
        RemoveInFlightRecord(jobFile);
        return;
    }
    Pickup pickup;
    pickup.jobFile = jobFile;
    pickup.record = *record;
    pickup.record.agent = ThisProcessStamp();
    if (pickup.record.stage == JobStage::Taken && ConversionDone(jobFile)) pickup.record.stage = JobStage::Converted;
    if (LogSwitchOn()) {
        const auto jobId = static_cast<std::int32_t>(ReadJobInt(jobFile, u"Document", u"JobID"));
        WriteLogLine(FormatLine(u"Print job taken up again after its agent ended (%s). JobID=%d",
                                {JobStageName(pickup.record.stage), jobId}));
    }
    CarryJob(pickup, true);
}

// Claims a record of an agent that has ended: under the lock of the user's
// value, so that of two agents of the user starting together only one takes
// it up. False when another running agent carries it.
bool ClaimRecord(const std::u16string& jobFile, std::optional<InFlightRecord>& record) {
    HandoverLock lock(HandoverLock::Kind::User, false, GetAgentState().userName, kUserLockWait);
    const std::optional<std::u16string> text = ReadInFlightRecord(jobFile);
    if (!text) return false;
    record = ParseInFlightRecord(*text);
    if (record) {
        if (ProcessRunning(record->agent)) return false;
        InFlightRecord claimed = *record;
        claimed.agent = ThisProcessStamp();
        (void)WriteInFlightRecord(jobFile, claimed);
    }
    return true;
}

void RecoverJobs() {
    // Jobs stored while no agent ran, or left in the value by an agent that
    // ended before it took them. First, so that a value whose job is in
    // flight already is removed before that job is finished.
    ProcessJob(0, PickupCause::StartUp);
    ProcessJob(1, PickupCause::StartUp);
    const std::vector<std::pair<std::u16string, std::u16string>> records = ReadInFlightRecords();
    if (records.empty()) {
        LogLine(u"No job was left behind.");
        return;
    }
    std::size_t takenUp = 0;
    for (const auto& entry : records) {
        std::optional<InFlightRecord> record;
        if (!ClaimRecord(entry.first, record)) continue;
        ++takenUp;
        FinishRecoveredJob(entry.first, record);
    }
    LogLine(FormatLine(u"Jobs left in flight: %d of %d taken up.",
                       {static_cast<long long>(takenUp), static_cast<long long>(records.size())}));
}

}  // namespace

DWORD WINAPI ProcessingThreadProc(void* startParameter) {
    try {
        ProcessJob(reinterpret_cast<std::uintptr_t>(startParameter), PickupCause::Event);
    } catch (...) {
        // Out of memory in the middle of a job: its record stays, and the
        // agent's next start takes it up.
    }
    return 0;
}

std::vector<std::u16string> JobValueNames(std::uintptr_t startParameter) {
    std::vector<std::u16string> names;
    for (const ValueChoice& choice : ValueChoices(startParameter, GetAgentState().userName)) names.push_back(choice.name);
    return names;
}

std::vector<std::pair<std::u16string, std::optional<std::u16string>>> LookAtJobValues() {
    std::vector<std::pair<std::u16string, std::optional<std::u16string>>> values;
    UniqueKey key;
    const bool opened =
        ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, W(SettingsKeyPath()), 0, KEY_QUERY_VALUE, key.put()) == ERROR_SUCCESS;
    for (std::uintptr_t startParameter : {std::uintptr_t{0}, std::uintptr_t{1}}) {
        for (const std::u16string& name : JobValueNames(startParameter)) {
            if (std::any_of(values.begin(), values.end(), [&](const auto& v) { return v.first == name; })) continue;
            std::u16string path;
            // Data that cannot be read is left to the threads of the events,
            // which report it.
            if (opened && QueryJobPath(key.get(), name, path) == ERROR_SUCCESS) values.emplace_back(name, path);
            else values.emplace_back(name, std::nullopt);
        }
    }
    return values;
}

DWORD WINAPI SweepThreadProc(void* leftJob) {
    const std::unique_ptr<LeftJob> left(static_cast<LeftJob*>(leftJob));
    try {
        SweepJob(*left);
    } catch (...) {
        // As for a job of an event: its record stays for the next start.
    }
    return 0;
}

DWORD WINAPI RecoveryThreadProc(void*) {
    try {
        RecoverJobs();
    } catch (...) {
    }
    return 0;
}

}  // namespace tlvr
