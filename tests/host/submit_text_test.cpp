/*
 * Checks the pure parts of the text submitter: splitting text into pages of lines, decoding input
 * bytes by their byte order mark, and turning command-line arguments into options or a non-empty
 * error.
 */
#include "submit_text.h"

#include <gtest/gtest.h>

using namespace tlvr;

// Lines end at CRLF, LF or CR, a form feed ends a page, and a page holding perPage lines closes by
// itself. Empty text is one empty page, and a break or form feed at the very end adds nothing.
TEST(SplitIntoPages, LinesFormFeedsAndOverflow) {
    using Pages = std::vector<std::vector<std::u16string>>;
    struct Case {
        std::u16string text;
        std::size_t perPage;
        Pages expected;
    };
    const Case cases[] = {
        {u"", 5, {{}}},
        {u"a", 5, {{u"a"}}},
        {u"a\r\nb\nc\rd\n", 5, {{u"a", u"b", u"c", u"d"}}},
        {u"a\n\nb", 5, {{u"a", u"", u"b"}}},
        {u"a\fb", 5, {{u"a"}, {u"b"}}},
        {u"a\n\f", 5, {{u"a"}}},    // a final form feed adds no page
        {u"\fb", 5, {{}, {u"b"}}},  // a leading one makes a blank first page
        {u"a\f\fb", 5, {{u"a"}, {}, {u"b"}}},
        {u"1\n2\n3\n4\n5", 2, {{u"1", u"2"}, {u"3", u"4"}, {u"5"}}},
        {u"1\n2\f3", 2, {{u"1", u"2"}, {u"3"}}},  // a full page then a form feed: no empty page between
        {u"x", 0, {{u"x"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(SplitIntoPages(c.text, c.perPage), c.expected);
}

// Without a mark the bytes read as UTF-8; EF BB BF is dropped, and FF FE means UTF-16
// little-endian, two bytes to a unit.
TEST(DecodeInputText, EncodingsByMark) {
    EXPECT_EQ(DecodeInputText("G\xC3\xBCte"), u"G\u00FCte");
    EXPECT_EQ(DecodeInputText("\xEF\xBB\xBFG\xC3\xBCte"), u"G\u00FCte");
    EXPECT_EQ(DecodeInputText(std::string("\xFF\xFE"
                                          "A\0\xFC\0",
                                          6)),
              u"A\u00FC");
    EXPECT_EQ(DecodeInputText(std::string("\xFF\xFE"
                                          "A\0B",
                                          5)),
              u"A");  // odd byte dropped
}

TEST(ParseSubmitArguments, AcceptsOptionsAndFiles) {
    std::u16string error;
    // Every option is given at once, with '-' kept among the inputs like a file name.
    auto options = ParseSubmitArguments({u"--to", u"shared", u"--glyphs", u"--size", u"12", u"--font", u"Arial",
                                         u"--dir", u"C:\\jobs", u"--no-signal", u"--wait", u"0", u"a.txt", u"-"},
                                        error);
    ASSERT_TRUE(options) << std::string(error.begin(), error.end());
    EXPECT_EQ(options->action, SubmitAction::Submit);
    EXPECT_EQ(options->target, JobTarget::Shared);
    EXPECT_TRUE(options->glyphs);
    EXPECT_FALSE(options->signal);
    EXPECT_EQ(options->points, 12);
    EXPECT_EQ(options->font, u"Arial");
    EXPECT_EQ(options->directory, u"C:\\jobs");
    EXPECT_EQ(options->handoverWaitSeconds, 0);
    EXPECT_EQ(options->inputs, (std::vector<std::u16string>{u"a.txt", u"-"}));

    options = ParseSubmitArguments({u"--install"}, error);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->action, SubmitAction::Install);
    // With no arguments there are no inputs, and the user target and the default wait apply.
    options = ParseSubmitArguments({}, error);
    ASSERT_TRUE(options);
    EXPECT_TRUE(options->inputs.empty());
    EXPECT_EQ(options->target, JobTarget::User);
    EXPECT_EQ(options->handoverWaitSeconds, kDefaultHandoverWaitSeconds);
    options = ParseSubmitArguments({u"--wait", u"3600"}, error);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->handoverWaitSeconds, 3600);
}

TEST(ParseSubmitArguments, RefusesBadInput) {
    // Refused: options missing their value, an unknown target or option, sizes 3 and 73 and a
    // non-number, an empty or 32-unit font, --install with --kill, --kill with a file, --emf alone
    // or with '-', and waits above 3600 or negative.
    const std::vector<std::vector<std::u16string>> bad = {
        {u"--to"},
        {u"--to", u"everyone"},
        {u"--size", u"3"},
        {u"--size", u"73"},
        {u"--size", u"1x"},
        {u"--font", u""},
        {u"--bogus"},
        {u"--install", u"--kill"},
        {u"--kill", u"a"},
        {u"--emf"},
        {u"--emf", u"-"},
        {u"--font", std::u16string(32, u'f')},
        {u"--wait", u"3601"},
        {u"--wait", u"-1"},
        {u"--wait", u"12345"},
        {u"--wait"},
    };
    for (const auto& args : bad) {
        std::u16string error;
        EXPECT_FALSE(ParseSubmitArguments(args, error)) << std::string(args[0].begin(), args[0].end());
        EXPECT_FALSE(error.empty());
    }
}
