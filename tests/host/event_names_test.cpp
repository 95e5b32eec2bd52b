#include "event_names.h"

#include <gtest/gtest.h>

using namespace tlvr;

TEST(EventNames, PerSessionOutsideLegacyMode) {
    const EventNames names = MakeEventNames(false, u"jdoe", 2);
    EXPECT_EQ(names.print, u"Global\\jdoe_TALVERIN_printevent_SESSION2");
    EXPECT_EQ(names.shared, u"Global\\TALVERIN_shared_printing_event");
    EXPECT_EQ(names.kill, u"Global\\TALVERIN_killevent");
}

TEST(EventNames, LegacyModeNamesCarryNoUserOrSession) {
    const EventNames names = MakeEventNames(true, u"jdoe", 2);
    EXPECT_EQ(names.print, u"TALVERIN_printevent");
    EXPECT_EQ(names.shared, u"TALVERIN_shared_printing_event");
    EXPECT_EQ(names.kill, u"TALVERIN_killevent");
}

TEST(EventNames, LargeSessionNumberIsUnsignedDecimal) {
    // 4294967295 is the largest 32-bit value; it must print in full, with no sign.
    EXPECT_EQ(MakeEventNames(false, u"u", 4294967295u).print, u"Global\\u_TALVERIN_printevent_SESSION4294967295");
}

TEST(EventNames, EachAgentsOwnKillEventCarriesItsProcessNumber) {
    EXPECT_EQ(OwnKillEventName(MakeEventNames(false, u"u", 1).kill, 4242), u"Global\\TALVERIN_killevent_4242");
    EXPECT_EQ(OwnKillEventName(MakeEventNames(true, u"u", 1).kill, 7), u"TALVERIN_killevent_7");
}
