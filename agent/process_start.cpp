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

bool StartProcess(std::u16string commandLine, bool inheritHandles, ProcessHandles& started,
                  const ProcessStartApi& api) {
    for (int attempt = 0;; ++attempt) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        // The system may write into the command line, so each attempt gets it afresh.
        std::u16string line = commandLine;
        if (api.createProcess(nullptr, W(line.data()), nullptr, nullptr, inheritHandles ? TRUE : FALSE,
                              NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &info)) {
            started.process.reset(info.hProcess);
            started.thread.reset(info.hThread);
            started.processId = info.dwProcessId;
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
