// The one place where the agent starts a process: helpers and the client.
#pragma once

#include "unique_handle.h"

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

namespace tlvr {

// The calls a start makes; tests put scripted stand-ins here.
struct ProcessStartApi {
    decltype(&::CreateProcessW) createProcess;
    decltype(&::Sleep) pause;
};
[[nodiscard]] const ProcessStartApi& RealProcessStart() noexcept;

// Pause before the one further attempt after a transient failure.
inline constexpr DWORD kStartRetryPauseMs = 100;

// Starts the command line with the normal priority class, default start-up
// information, the agent's environment and current directory. A start that
// fails with a transient error is tried once more. On failure the thread's
// last error is the error of the last attempt. With a `job` or a
// `beforeRun`, the process is made suspended: `beforeRun` sees it first,
// then it is put into the job object, and only then does it run its first
// instruction (so that whatever it starts is in the job too).
[[nodiscard]] bool StartProcess(std::u16string commandLine, bool inheritHandles, ProcessHandles& started,
                                const ProcessStartApi& api = RealProcessStart(), HANDLE job = nullptr,
                                const std::function<void(HANDLE)>& beforeRun = {});

// A job object that ends every process in it when its last handle goes:
// held by the agent, it ends them when the agent ends, however it ends.
// None when the system refused to make one (logged).
[[nodiscard]] UniqueKernelHandle MakeHelperJob();

// One such job made once and held for the life of the agent, for helpers
// that are not waited for (the progress indicator).
[[nodiscard]] HANDLE AgentLifeJob() noexcept;

// Logs that `program` could not be started, with the system's error number
// and text, in the shape of an error report.
void LogStartFailure(std::u16string_view program, DWORD error);

}  // namespace tlvr
