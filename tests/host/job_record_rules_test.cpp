// A job's record: lines that survive their own text, a record cut or
// damaged anywhere that still says a state the job was in, and the verdicts
// a new claim draws from an older record of the same path.
#include "job_record_rules.h"

#include <gtest/gtest.h>

namespace tlvr {
namespace {

// The path holds '%', a tab, a newline, a non-ASCII letter and a character outside the basic
// plane, so the line format must keep each of them inside one line and return them unchanged.
RecordLine Claim() {
    RecordLine line;
    line.kind = RecordLine::Kind::Claimed;
    line.path = u"C:\\Jobs\\50%\tof\nit \u00e9\U0001F600.ini";
    line.value = u"Jobs\\alice\\01dd8e36a9214fc2-00000104-0";
    line.user = u"alice";
    line.agent = {4242, 133790000000000000ull};
    line.identity = FileIdentity{0x43000000u, 0xA72216ull, 0x01DD8E36A9214FC2ull};
    line.shared = true;
    return line;
}

// Kinds that carry only their process get a fixed agent {7, 8}, which the round trip compares.
RecordLine Line(RecordLine::Kind kind) {
    RecordLine line;
    line.kind = kind;
    line.agent = {7, 8};
    return line;
}

// index becomes the middle field of the stage's identity, so StageLine(Converted, 3) carries {1,
// 3, 2} and distinct stages record distinct identities.
RecordLine StageLine(JobStage stage, std::uint64_t index) {
    RecordLine line = Line(RecordLine::Kind::Stage);
    line.stage = stage;
    line.identity = FileIdentity{1, index, 2};
    return line;
}

RecordLine EndLine(JobEnd end) {
    RecordLine line = Line(RecordLine::Kind::End);
    line.end = end;
    return line;
}

TEST(JobRecordRules, EveryLineSurvivesItsText) {
    const RecordLine claim = Claim();
    std::vector<RecordLine> lines = {claim,
                                     Line(RecordLine::Kind::Attempt),
                                     Line(RecordLine::Kind::Helper),
                                     Line(RecordLine::Kind::Released),
                                     StageLine(JobStage::HandingOver, 9),
                                     EndLine(JobEnd::PossiblyDelivered)};
    std::string bytes;
    for (const RecordLine& line : lines) {
        const std::string text = FormatRecordLine(line);
        // find gives the first '\n', which must be the last byte; a newline from the claim's path
        // reaching the text would split its entry.
        EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line per entry, whatever its fields hold";
        bytes += text;
    }
    // The entries are read back from the concatenated bytes in order, one parsed line per
    // formatted line.
    const std::vector<RecordLine> back = ParseRecordLines(bytes);
    ASSERT_EQ(back.size(), lines.size());
    EXPECT_EQ(back[0].path, claim.path);
    EXPECT_EQ(back[0].value, claim.value);
    EXPECT_EQ(back[0].user, claim.user);
    EXPECT_EQ(back[0].agent, claim.agent);
    EXPECT_EQ(back[0].identity, claim.identity);
    EXPECT_TRUE(back[0].shared);
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(back[i].kind, lines[i].kind);
    for (std::size_t i = 1; i <= 3; ++i)
        EXPECT_EQ(back[i].agent, lines[i].agent) << "the process of an attempt, helper, release";
    EXPECT_EQ(back[4].stage, JobStage::HandingOver);
    EXPECT_EQ(back[4].identity, (FileIdentity{1, 9, 2}));
    EXPECT_EQ(back[5].end, JobEnd::PossiblyDelivered);
}

// A record cut at any byte (a crash or a power cut in the middle of a write)
// reads as the lines written before the cut; a damaged byte costs its own
// line only.
TEST(JobRecordRules, ACutOrDamagedRecordSaysAStateTheJobWasIn) {
    const std::vector<RecordLine> lines = {Claim(), Line(RecordLine::Kind::Attempt), StageLine(JobStage::Converted, 3),
                                           EndLine(JobEnd::Delivered)};
    std::string bytes;
    std::vector<std::size_t> ends;
    for (const RecordLine& line : lines) {
        bytes += FormatRecordLine(line);
        ends.push_back(bytes.size());
    }
    // whole counts the lines whose ending newline lies inside the cut; a cut one byte short of the
    // first line's end reads zero lines, and a cut exactly at it reads one.
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        const std::size_t whole =
            static_cast<std::size_t>(std::count_if(ends.begin(), ends.end(), [&](std::size_t e) { return e <= cut; }));
        ASSERT_EQ(ParseRecordLines(bytes.substr(0, cut)).size(), whole) << "cut at " << cut;
    }
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        std::string damaged = bytes;
        // Newlines are skipped because they separate two lines; any other byte flipped in its
        // lowest bit must cost exactly the line that holds it.
        if (damaged[at] == '\n') continue;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
        const std::vector<RecordLine> back = ParseRecordLines(damaged);
        ASSERT_EQ(back.size(), lines.size() - 1) << "damage at " << at;
    }
}

TEST(JobRecordRules, TheLinesAddUpToTheJobsState) {
    RecordLine laterClaim = Claim();
    laterClaim.path = u"C:\\other.ini";
    RecordLine released = Line(RecordLine::Kind::Released);
    // The mix is chosen to test the fold: a later claim, a stage going back from Converted to
    // Taken, and two ends. The fold must keep the first claim, the first end and the furthest
    // stage.
    const RecordState state = FoldRecord({Claim(), Line(RecordLine::Kind::Attempt), StageLine(JobStage::Converted, 3),
                                          Line(RecordLine::Kind::Attempt), released, Line(RecordLine::Kind::Attempt),
                                          StageLine(JobStage::Taken, 4), laterClaim, Line(RecordLine::Kind::Helper),
                                          EndLine(JobEnd::Reported), EndLine(JobEnd::Delivered)});
    EXPECT_TRUE(state.claimed);
    EXPECT_EQ(state.path, Claim().path) << "a record belongs to its first claim";
    EXPECT_EQ(state.stage, JobStage::Converted) << "a later attempt repeating an early stage does not go back";
    EXPECT_EQ(state.attempts.size(), 3u);
    EXPECT_EQ(AgentDeaths(state), 2u) << "three attempts, one ended in order";
    EXPECT_EQ(state.helpers.size(), 1u);
    EXPECT_EQ(state.end, JobEnd::Reported) << "the first end counts";
    EXPECT_EQ(state.identities.size(), 3u) << "the claim's identity and both stages'";

    const RecordState empty = FoldRecord({});
    EXPECT_FALSE(empty.claimed);
    EXPECT_EQ(AgentDeaths(empty), 0u);
}

TEST(JobRecordRules, APriorRecordOfThePathIsJudgedByHowItEndedAndWhatThePathNamesNow) {
    const FileIdentity carried{1, 3, 2}, other{1, 4, 5};
    struct Case {
        std::optional<JobEnd> end;
        std::optional<FileIdentity> current;
        PriorRecord expected;
    };
    // With no end, a job is still in flight whatever the path names. Delivered, PossiblyDelivered,
    // Cancelled and GivenUp give Replay while the path is gone or still names the stage's
    // identity. Delivered and GivenUp give Superseded once the path names another file. Reported
    // turns this round: Superseded for the carried file and Replay for none. A Superseded end
    // stays Superseded.
    const Case cases[] = {
        {std::nullopt, carried, PriorRecord::InFlight},
        {std::nullopt, std::nullopt, PriorRecord::InFlight},
        {JobEnd::Delivered, carried, PriorRecord::Replay},
        {JobEnd::Delivered, std::nullopt, PriorRecord::Replay},
        {JobEnd::Delivered, other, PriorRecord::Superseded},
        {JobEnd::PossiblyDelivered, carried, PriorRecord::Replay},
        {JobEnd::Cancelled, carried, PriorRecord::Replay},
        {JobEnd::GivenUp, carried, PriorRecord::Replay},
        {JobEnd::GivenUp, other, PriorRecord::Superseded},
        {JobEnd::Reported, carried, PriorRecord::Superseded},
        {JobEnd::Reported, std::nullopt, PriorRecord::Replay},
        {JobEnd::Superseded, carried, PriorRecord::Superseded},
    };
    for (const Case& c : cases) {
        // Every case starts from a claim and a Converted stage whose identity {1, 3, 2} is the one
        // called carried.
        std::vector<RecordLine> lines = {Claim(), StageLine(JobStage::Converted, 3)};
        if (c.end) lines.push_back(EndLine(*c.end));
        EXPECT_EQ(JudgePriorRecord(FoldRecord(lines), c.current), c.expected)
            << "end " << (c.end ? static_cast<int>(*c.end) : -1) << ", current " << (c.current ? c.current->index : 0);
    }
}

TEST(JobRecordRules, RecordNamesAreSixteenHexDigitsOfThePath) {
    // The name is 16 lowercase hex digits, the same for one path and different for near
    // neighbours, including two code units that share a low byte.
    const std::u16string a = RecordNameOfPath(u"C:\\JOBS\\JOB_1.INI");
    EXPECT_EQ(a.size(), 16u);
    EXPECT_EQ(a.find_first_not_of(u"0123456789abcdef"), std::u16string::npos);
    EXPECT_EQ(a, RecordNameOfPath(u"C:\\JOBS\\JOB_1.INI"));
    EXPECT_NE(a, RecordNameOfPath(u"C:\\JOBS\\JOB_2.INI"));
    EXPECT_NE(RecordNameOfPath(u"\u0100"), RecordNameOfPath(u"\u0001")) << "both bytes of a code unit count";
}

}  // namespace
}  // namespace tlvr
