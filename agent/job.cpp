#include "job.h"

#include "agent.h"
#include "delivery.h"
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

// Reads the job value and removes it. The hand-over is exclusive: of several
// threads (of this agent or of other sessions' agents) that read the same
// value, only the one whose deletion succeeds takes the job; the others find
// the value gone and end quietly.
std::optional<std::u16string> PickUpJob(const std::u16string& keyPath, std::uintptr_t startParameter,
                                        const std::u16string& userName) {
    UniqueKey key;
    LONG result = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, W(keyPath), 0, KEY_READ, key.put());
    if (result != ERROR_SUCCESS) {
        ReportError(FormatLine(u"Failed to open registry key\nHKLM\\Software\\%s", {kProductWord}), 0xF006,
                    static_cast<DWORD>(result));
        return std::nullopt;
    }
    std::u16string valueName = JobValueName(GetAgentState().legacyMode, startParameter, userName);
    std::u16string jobFile;
    if (QueryJobPath(key.get(), valueName, jobFile) != ERROR_SUCCESS) {
        valueName = u"SYSTEM";
        result = QueryJobPath(key.get(), valueName, jobFile);
        if (result != ERROR_SUCCESS) {
            ReportError(u"Failed to get print job info.", 0xF005, static_cast<DWORD>(result));
            return std::nullopt;
        }
    }
    key.reset();

    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, W(keyPath), 0, KEY_SET_VALUE, key.put()) == ERROR_SUCCESS) {
        if (::RegDeleteValueW(key.get(), W(valueName)) == ERROR_FILE_NOT_FOUND) {
            LogLine(u"Print job was taken by another thread.");
            return std::nullopt;
        }
    }

    if (LogSwitchOn()) {
        const auto jobId = static_cast<std::int32_t>(ReadJobInt(jobFile, u"Document", u"JobID"));
        WriteLogLine(FormatLine(u"Print job info successfully retrieved. JobID=%d", {jobId}));
    }
    return jobFile;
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
