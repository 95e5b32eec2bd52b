// vpstop: ends every agent that runs from this installation, so that the
// installer can remove or replace the program files.
#pragma once

namespace tlvr {

// Exit codes of vpstop.exe (the installer logs them and goes on).
constexpr int kStopDone = 0;        // no agent of ours was left running
constexpr int kStopTerminated = 1;  // an agent ignored the kill event and was terminated
constexpr int kStopFailed = 2;      // an agent still runs

// Sets the kill event, waits up to `waitMs` for the agents that run from this
// program's directory to end, terminates those still there, and finally
// resets the kill event so that an agent started later keeps running.
[[nodiscard]] int StopAgents(unsigned long waitMs);

}  // namespace tlvr
