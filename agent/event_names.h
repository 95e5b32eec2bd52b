// Names of the agent's three job events.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tlvr {

struct EventNames {
    std::u16string print;   // the user's print event (one agent per name)
    std::u16string shared;  // shared printing event, wakes every agent
    std::u16string kill;    // ends every agent
};

// Outside legacy mode the print event belongs to one user in one session and
// the names live in the global namespace; in legacy mode they carry neither.
[[nodiscard]] EventNames MakeEventNames(bool legacyMode, std::u16string_view userName, std::uint32_t session);

// The kill event of one agent process: the machine's kill event's name with
// "_<pid>" behind it. Whoever stops the agents (an installer) sets it for
// each agent it finds, whoever made the machine's kill event.
[[nodiscard]] std::u16string OwnKillEventName(std::u16string_view killEventName, std::uint32_t processId);

}  // namespace tlvr
