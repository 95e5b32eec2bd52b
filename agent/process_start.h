// The one place where the agent starts a process: helpers and the client.
#pragma once

#include "unique_handle.h"

#include <windows.h>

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
// last error is the error of the last attempt.
[[nodiscard]] bool StartProcess(std::u16string commandLine, bool inheritHandles, ProcessHandles& started,
                                const ProcessStartApi& api = RealProcessStart());

// Logs that `program` could not be started, with the system's error number
// and text, in the shape of an error report.
void LogStartFailure(std::u16string_view program, DWORD error);

}  // namespace tlvr
