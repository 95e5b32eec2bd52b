// The in-flight record's text: what one agent writes, a later one reads back,
// and anything else is refused rather than guessed at.
#include "inflight_rules.h"

#include <gtest/gtest.h>

namespace tlvr {
namespace {

// Pushes each field to its limit (the largest 32-bit process number and a 64-bit value with every
// bit set), so a round trip shows neither is cut or read as signed; fields are separated by ';'
// and each process pair is written as number:number.
TEST(InFlightRules, RecordsSurviveTheirText) {
    InFlightRecord record;
    record.stage = JobStage::Converted;
    record.agent = {4242, 133790000000000000ull};
    record.helpers = {{17, 1}, {0xFFFFFFFFu, ~0ull}};
    const std::u16string text = FormatInFlightRecord(record);
    EXPECT_EQ(text, u"converted;4242:133790000000000000;17:1;4294967295:18446744073709551615");
    const std::optional<InFlightRecord> back = ParseInFlightRecord(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->stage, JobStage::Converted);
    EXPECT_EQ(back->agent, record.agent);
    EXPECT_EQ(back->helpers, record.helpers);

    // A record with no helpers formats to stage;agent alone and must still parse, with an empty
    // helper list.
    for (JobStage stage : {JobStage::Taken, JobStage::Converted, JobStage::HandingOver}) {
        EXPECT_EQ(ParseJobStageName(JobStageName(stage)), stage);
        record.stage = stage;
        record.helpers.clear();
        const std::optional<InFlightRecord> plain = ParseInFlightRecord(FormatInFlightRecord(record));
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->stage, stage);
        EXPECT_TRUE(plain->helpers.empty());
    }
    // A stage name may hold a blank, so the stage is matched exactly as written: 'taken ;1:2'
    // below is refused.
    EXPECT_EQ(JobStageName(JobStage::HandingOver), u"handing over");
}

TEST(InFlightRules, ForeignOrDamagedTextIsNoRecord) {
    const std::u16string full = u"taken;1:2";
    std::u16string tooMany = full;
    // This builds one helper past kMaxRecordedHelpers; dropping the last four units (';3:4') later
    // lands exactly on the limit, which must parse.
    for (std::size_t i = 0; i <= kMaxRecordedHelpers; ++i) tooMany += u";3:4";
    for (const std::u16string& text : {
             // Refused: no agent, empty or trailing fields, wrong case or an unknown stage, a
             // missing number or a sign, values one past 2^32-1 or 2^64-1, trailing letters, and
             // three numbers in a pair.
             std::u16string(), std::u16string(u"taken"), std::u16string(u"taken;"), std::u16string(u"Taken;1:2"),
             std::u16string(u"delivered;1:2"), std::u16string(u"taken;1"), std::u16string(u"taken;1:"),
             std::u16string(u"taken;:2"), std::u16string(u"taken;1:2;"), std::u16string(u"taken;-1:2"),
             std::u16string(u"taken;4294967296:2"), std::u16string(u"taken;1:18446744073709551616"),
             std::u16string(u"taken;1:2x"), std::u16string(u"taken;1:2;3:4:5"), std::u16string(u"taken ;1:2"), tooMany}) {
        EXPECT_FALSE(ParseInFlightRecord(text)) << std::string(text.begin(), text.end());
    }
    EXPECT_TRUE(ParseInFlightRecord(full));
    tooMany.resize(tooMany.size() - 4);
    EXPECT_TRUE(ParseInFlightRecord(tooMany));
}

}  // namespace
}  // namespace tlvr
