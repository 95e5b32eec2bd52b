// Job values left without their event. A printer side stores a job's path in
// a job value and then sets the event; one that ends between the two leaves a
// value nobody is told of, and it would wait there until the agent starts
// again while the user's next jobs wait for it to go. The agent looks at the
// values it may take every so often: a value that holds the same job at two
// looks in a row, with no event for it in between, was left that way, and a
// thread takes it up. A job that was just stored is taken by its own event's
// thread long before, so that thread never finds the value gone.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace tlvr {

class LeftJobWatch {
public:
    // One look at a value (`job`: its data, nothing when it is missing). True
    // when it holds the job it held at the previous look and that job was not
    // taken up before: the caller starts a thread for it, once.
    [[nodiscard]] bool Look(const std::u16string& value, const std::optional<std::u16string>& job);
    // The value's event came: its thread takes what the value holds, so what
    // was seen is forgotten and the next look starts afresh. A job already
    // taken up stays marked, so that one that stays for another user's agent
    // is not taken up again and again.
    void EventCame(const std::u16string& value);

private:
    struct Seen {
        std::u16string job;
        bool takenUp = false;
    };
    std::map<std::u16string, Seen> seen_;
};

}  // namespace tlvr
