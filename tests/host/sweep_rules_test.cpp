// When a job value counts as left without its event: only a job seen
// unchanged at two looks in a row with no event between, and only once.
#include "sweep_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tlvr {
namespace {

// A scripted step: a look passes job to Look and expects takeUp back, while an event calls
// EventCame and ignores both job and takeUp.
struct Step {
    enum Kind { Look, Event } kind;
    std::optional<std::u16string> job;  // for a look
    bool takeUp;                        // what a look answers
};

// Each case runs on a new LeftJobWatch under the one value name "user". In "event between looks",
// the event after the first look restarts the count, so the next look still answers false and only
// the look after it answers true.
TEST(SweepRules, OnlyAJobUnchangedForAWholePeriodIsTakenUpOnce) {
    const std::optional<std::u16string> none;
    const std::u16string a = u"C:\\jobs\\job_1.ini";
    const std::u16string b = u"C:\\jobs\\job_2.ini";
    const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
        {"left job", {{Step::Look, a, false}, {Step::Look, a, true}, {Step::Look, a, false}, {Step::Look, a, false}}},
        {"taken between looks", {{Step::Look, a, false}, {Step::Look, none, false}, {Step::Look, a, false}}},
        {"replaced", {{Step::Look, a, false}, {Step::Look, b, false}, {Step::Look, b, true}, {Step::Look, a, false}}},
        {"event between looks", {{Step::Look, a, false}, {Step::Event, none, false}, {Step::Look, a, false},
                                 {Step::Look, a, true}}},
        {"event after the take-up", {{Step::Look, a, false}, {Step::Look, a, true}, {Step::Event, none, false},
                                     {Step::Look, a, false}, {Step::Look, a, false}}},
        {"same job again after it went", {{Step::Look, a, false}, {Step::Look, a, true}, {Step::Look, none, false},
                                          {Step::Look, a, false}, {Step::Look, a, true}}},
    };
    // The failure message names the case and the step index, so a wrong answer points to its step.
    for (const auto& [name, steps] : cases) {
        LeftJobWatch watch;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (steps[i].kind == Step::Event) {
                watch.EventCame(u"user");
                continue;
            }
            EXPECT_EQ(watch.Look(u"user", steps[i].job), steps[i].takeUp) << name << ", step " << i;
        }
    }
}

// Events count per value name. The event for "Shared" restarts only that name, so "user" takes up
// its job at its second look, while "Shared" needs two more unchanged looks.
TEST(SweepRules, ValuesAreWatchedApart) {
    LeftJobWatch watch;
    const std::u16string a = u"C:\\jobs\\job_1.ini";
    EXPECT_FALSE(watch.Look(u"user", a));
    EXPECT_FALSE(watch.Look(u"Shared", a));
    watch.EventCame(u"Shared");
    EXPECT_TRUE(watch.Look(u"user", a));
    EXPECT_FALSE(watch.Look(u"Shared", a));
    EXPECT_TRUE(watch.Look(u"Shared", a));
}

}  // namespace
}  // namespace tlvr
