#include "job.h"

#include "agent.h"
#include "delivery.h"
#include "handover.h"
#include "jobfile.h"
#include "log.h"
#include "program.h"
#include "report.h"
#include "spooler.h"
#include "text.h"
#include "unique_handle.h"
#include "wide.h"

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

std::u16string JobValueName(bool legacyMode, std::uintptr_t startParameter, const std::u16string& userName) {
    if (legacyMode) return u"Print Job";
    return startParameter == 0 ? userName : std::u16string(u"Shared");
}

// How long a processing thread waits for the hand-over lock. The printer side
// and the other threads hold it only for a few registry calls; a holder that
// hangs must not stop the agent's jobs, so after this the job is taken
// without the lock, as with a printer side that knows nothing of it.
constexpr DWORD kHandoverLockWait = 10000;

enum class PickupOutcome { Taken, NoValue, Lost, KeyUnreadable };

struct Pickup {
    PickupOutcome outcome = PickupOutcome::NoValue;
    LONG error = ERROR_SUCCESS;
    std::u16string jobFile;
};

// Under the hand-over lock: reads the job value and removes it, but only when
// it still holds what was read, so that a thread never removes a job it did
// not take. Reports nothing itself: no report is made while the lock is held.
Pickup TakeJobValue(const std::u16string& keyPath, std::uintptr_t startParameter, const std::u16string& userName) {
    Pickup pickup;
    HandoverLock lock(GetAgentState().legacyMode, kHandoverLockWait);
    if (!lock.held()) LogLine(u"Job hand-over lock not obtained; the job is taken without it.");
    else if (lock.abandoned()) LogLine(u"Job hand-over lock was abandoned by its previous owner.");

    UniqueKey key;
    pickup.error = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, W(keyPath), 0, KEY_READ, key.put());
    if (pickup.error != ERROR_SUCCESS) {
        pickup.outcome = PickupOutcome::KeyUnreadable;
        return pickup;
    }
    std::u16string valueName = JobValueName(GetAgentState().legacyMode, startParameter, userName);
    if (QueryJobPath(key.get(), valueName, pickup.jobFile) != ERROR_SUCCESS) {
        valueName = u"SYSTEM";
        pickup.error = QueryJobPath(key.get(), valueName, pickup.jobFile);
        if (pickup.error != ERROR_SUCCESS) return pickup;  // NoValue
    }
    pickup.outcome = PickupOutcome::Taken;

    UniqueKey writable;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, W(keyPath), 0, KEY_SET_VALUE, writable.put()) != ERROR_SUCCESS)
        return pickup;  // the value stays; the job goes on
    std::u16string current;
    const LONG reread = QueryJobPath(key.get(), valueName, current);
    if (reread == ERROR_FILE_NOT_FOUND) {
        pickup.outcome = PickupOutcome::Lost;
    } else if (reread == ERROR_SUCCESS && current != pickup.jobFile) {
        // A printer side outside the lock stored the next job meanwhile: that
        // one stays for the thread its event starts.
        LogLine(u"Job value was replaced after it was read; the new job stays for the next thread.");
    } else if (::RegDeleteValueW(writable.get(), W(valueName)) == ERROR_FILE_NOT_FOUND) {
        pickup.outcome = PickupOutcome::Lost;
    }
    return pickup;
}

// Reads the job value and removes it. The hand-over is exclusive: of several
// threads (of this agent or of other sessions' agents) that read the same
// value, only one takes the job; the others end quietly.
std::optional<std::u16string> PickUpJob(const std::u16string& keyPath, std::uintptr_t startParameter,
                                        const std::u16string& userName) {
    Pickup pickup = TakeJobValue(keyPath, startParameter, userName);
    switch (pickup.outcome) {
    case PickupOutcome::KeyUnreadable:
        ReportError(FormatLine(u"Failed to open registry key\nHKLM\\Software\\%s", {kProductWord}), 0xF006,
                    static_cast<DWORD>(pickup.error));
        return std::nullopt;
    case PickupOutcome::NoValue:
        // Every agent's thread wakes for a shared job and one of them takes
        // it: for the others this is no failure. The user's own event
        // without a job still is one.
        if (startParameter == 1) {
            LogLine(u"Shared print job was taken by another agent.");
            return std::nullopt;
        }
        ReportError(u"Failed to get print job info.", 0xF005, static_cast<DWORD>(pickup.error));
        return std::nullopt;
    case PickupOutcome::Lost:
        LogLine(u"Print job was taken by another thread.");
        return std::nullopt;
    case PickupOutcome::Taken:
        break;
    }
    if (LogSwitchOn()) {
        const auto jobId = static_cast<std::int32_t>(ReadJobInt(pickup.jobFile, u"Document", u"JobID"));
        WriteLogLine(FormatLine(u"Print job info successfully retrieved. JobID=%d", {jobId}));
    }
    return std::move(pickup.jobFile);
}

void ProcessJob(std::uintptr_t startParameter) {
    const std::u16string keyPath = SettingsKeyPath();
    const std::u16string userName = ReadUserName();
    LogLine(u"Processing thread started.");
    CleanUpPrintedJobs();
    const std::optional<std::u16string> jobFile = PickUpJob(keyPath, startParameter, userName);
    if (!jobFile) return;
    DeliverJob(*jobFile);
}

}  // namespace

DWORD WINAPI ProcessingThreadProc(void* startParameter) {
    try {
        ProcessJob(reinterpret_cast<std::uintptr_t>(startParameter));
    } catch (...) {
        // Out of memory in the middle of a job: the job is lost, the agent goes on.
    }
    return 0;
}

}  // namespace tlvr
