#include "process_start.h"

#include "delivery_rules.h"
#include "log.h"
#include "report.h"
#include "text.h"
#include "wide.h"

#include <cstdint>

namespace tlvr {

const ProcessStartApi& RealProcessStart() noexcept {
    static const ProcessStartApi api{&::CreateProcessW, &::Sleep};
    return api;
}

UniqueKernelHandle MakeHelperJob() {
    UniqueKernelHandle job(::CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!job || !::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        LogLine(FormatLine(u"Helper programs cannot be tied to the agent's life (error %d).",
                           {static_cast<std::int32_t>(::GetLastError())}));
        return {};
    }
    return job;
}

HANDLE AgentLifeJob() noexcept {
    // Held until the agent's process ends, whichever way it ends.
    static UniqueKernelHandle job = MakeHelperJob();
    return job.get();
}

namespace {

// Puts a suspended process into the job, then lets it run. A process the job
// cannot take runs all the same: the bounded waits still end it when it hangs.
void RunInJob(const PROCESS_INFORMATION& info, HANDLE job) {
    if (!::AssignProcessToJobObject(job, info.hProcess))
        LogLine(FormatLine(u"A helper program could not be tied to the agent's life (error %d).",
                           {static_cast<std::int32_t>(::GetLastError())}));
    ::ResumeThread(info.hThread);
}

}  // namespace

bool StartProcess(std::u16string commandLine, bool inheritHandles, ProcessHandles& started, const ProcessStartApi& api,
                  HANDLE job, const std::function<void(HANDLE)>& beforeRun) {
    const bool suspended = job || beforeRun;
    for (int attempt = 0;; ++attempt) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        // The system may write into the command line, so each attempt gets it afresh.
        std::u16string line = commandLine;
        if (api.createProcess(nullptr, W(line.data()), nullptr, nullptr, inheritHandles ? TRUE : FALSE,
                              NORMAL_PRIORITY_CLASS | (suspended ? CREATE_SUSPENDED : 0), nullptr, nullptr, &startup,
                              &info)) {
            started.process.reset(info.hProcess);
            started.thread.reset(info.hThread);
            started.processId = info.dwProcessId;
            if (beforeRun) beforeRun(info.hProcess);
            if (job) RunInJob(info, job);
            else if (suspended) ::ResumeThread(info.hThread);
            return true;
        }
        if (attempt > 0 || !IsTransientStartError(::GetLastError())) return false;
        api.pause(kStartRetryPauseMs);
    }
}

void LogStartFailure(std::u16string_view program, DWORD error) {
    LogLine(FormatLine(u"Cannot start %s.\nError # %d: %s",
                       {program, static_cast<std::int32_t>(error), SystemErrorText(error)}));
}

}  // namespace tlvr
