// The agent's main thread: start-up, the job events and the processing threads.
#pragma once

#include <windows.h>

#include <string>

namespace tlvr {

// Agent-wide state, set by the main thread during start-up and only read afterwards.
struct AgentState {
    bool legacyMode = false;
    std::u16string userName;  // logon name, at most 63 characters
};
[[nodiscard]] const AgentState& GetAgentState() noexcept;

// The logon name of the user who runs the agent ("" when it cannot be read).
[[nodiscard]] std::u16string ReadUserName();

// Runs the agent until the kill event; always returns exit code 0.
int RunAgent();

}  // namespace tlvr
