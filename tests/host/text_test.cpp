/*
 * Tests the text helpers with literal inputs and exact expected outputs. The helpers cover
 * printf-like formatting from an argument list, line and log-line building capped at
 * kMaxLineChars, left-to-right replacement, UTF-8/UTF-16 conversion with U+FFFD for bad input, and
 * case folding for ASCII letters only.
 */
#include "text.h"

#include <gtest/gtest.h>

using namespace tlvr;

TEST(FormatText, ConversionsAndPadding) {
    EXPECT_EQ(FormatText(u"%s agent", {u"TALVERIN"}), u"TALVERIN agent");
    EXPECT_EQ(FormatText(u"Global\\%s_%s_printevent_SESSION%d", {u"jdoe", u"TALVERIN", 2}),
              u"Global\\jdoe_TALVERIN_printevent_SESSION2");
    EXPECT_EQ(FormatText(u"%02d|%03d|%d|%u", {4, 7, -12, 4000000000u}), u"04|007|-12|4000000000");
    // %% gives one %, and an unknown conversion such as %q is copied as written without using an
    // argument, so %s still takes "x".
    EXPECT_EQ(FormatText(u"100%% %q %s", {u"x"}), u"100% %q x");
    // Too few arguments print nothing; a trailing % stays.
    EXPECT_EQ(FormatText(u"[%s][%d]%", {u"a"}), u"[a][]%");
    // The most negative 64-bit value has no positive counterpart, so this case checks that its
    // full magnitude is printed.
    EXPECT_EQ(FormatText(u"%d", {static_cast<long long>(INT64_MIN)}), u"-9223372036854775808");
}

TEST(FormatLine, CutsToCapacityWithoutSplittingASurrogatePair) {
    std::u16string longText(2000, u'x');
    EXPECT_EQ(FormatLine(u"%s", {longText}).size(), kMaxLineChars);

    // kMaxLineChars - 1 letters plus a two-unit pair make kMaxLineChars + 1 units. Keeping only
    // the high half would fit but leave a lone surrogate, so the whole pair is dropped.
    std::u16string pairAtEdge(kMaxLineChars - 1, u'a');
    pairAtEdge += u"\U0001F600";  // the pair would straddle the limit
    EXPECT_EQ(FormatLine(u"%s", {pairAtEdge}), std::u16string(kMaxLineChars - 1, u'a'));
}

TEST(NumberText, Decimal) {
    EXPECT_EQ(NumberText(61447), u"61447");
    EXPECT_EQ(NumberText(0), u"0");
    EXPECT_EQ(NumberText(-2147483648LL), u"-2147483648");
}

TEST(FormatLogLine, StampLayout) {
    EXPECT_EQ(FormatLogLine({2011, 4, 7, 9, 5, 3, 7}, u"Agent started."),
              u"2011-04-07 09:05:03.007:\tAgent started.\r\n");
    // The year is not padded, while month through second take two digits and milliseconds take
    // three.
    EXPECT_EQ(FormatLogLine({987, 12, 31, 23, 59, 59, 999}, u""), u"987-12-31 23:59:59.999:\t\r\n");
    // Line feeds inside the text are kept as they are.
    EXPECT_EQ(FormatLogLine({2024, 1, 2, 3, 4, 5, 60}, u"a\nb"), u"2024-01-02 03:04:05.060:\ta\nb\r\n");
}

TEST(FormatLogLine, LongTextIsCutAndTheLineStillEnds) {
    // The cut falls before the closing CR LF, so the line keeps its ending and ends its text with
    // a 'z'.
    const std::u16string line = FormatLogLine({2024, 1, 2, 3, 4, 5, 6}, std::u16string(5000, u'z'));
    ASSERT_EQ(line.size(), kMaxLineChars);
    EXPECT_EQ(line.substr(line.size() - 2), u"\r\n");
    EXPECT_EQ(line[line.size() - 3], u'z');
}

TEST(ReplaceAll, LeftToRightWithoutOverlap) {
    EXPECT_EQ(ReplaceAll(u"The %PRINTER_NAME% printer; re-install %PRINTER_NAME%.", u"%PRINTER_NAME%", u"TALVERIN"),
              u"The TALVERIN printer; re-install TALVERIN.");
    // "%PRINTER_NAME%PRINTER_NAME%": the first match consumes the shared %.
    EXPECT_EQ(ReplaceAll(u"%PRINTER_NAME%PRINTER_NAME%", u"%PRINTER_NAME%", u"T"), u"TPRINTER_NAME%");
    // A doubled backslash is no escape: its second backslash and the n still match, and a trailing
    // lone backslash stays as it is.
    EXPECT_EQ(ReplaceAll(u"a\\nb\\\\nc\\", u"\\n", u"\n"), u"a\nb\\\nc\\");
    // The search resumes after each replaced match, so "aaa" gets one replacement and keeps a
    // trailing "a".
    EXPECT_EQ(ReplaceAll(u"aaa", u"aa", u"b"), u"ba");
    EXPECT_EQ(ReplaceAll(u"abc", u"", u"x"), u"abc");
}

TEST(Utf8ToUtf16, DecodesAndReplacesIllFormedSequences) {
    struct Case {
        std::string bytes;
        std::u16string expected;
    };
    // C0 begins no sequence, so it and the continuation after it each give U+FFFD, while an
    // overlong, surrogate or truncated sequence gives a single one.
    const Case cases[] = {
        {"Zielanwendung", u"Zielanwendung"},
        {"\xC3\xBC"
         "ber \xE2\x82\xAC",
         u"\u00FCber \u20AC"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"a\x80"
         "b",
         u"a\uFFFDb"},                    // stray continuation byte
        {"\xC0\xAF", u"\uFFFD\uFFFD"},    // C0 is never a lead byte
        {"\xE0\x80\xAF", u"\uFFFD"},      // overlong
        {"\xED\xA0\x80", u"\uFFFD"},      // surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD"},  // above U+10FFFF
        {"\xE2\x82", u"\uFFFD"},          // truncated at the end
        {"\xE2\x82x", u"\uFFFDx"},        // interrupted
        {"\xFF\xFE", u"\uFFFD\uFFFD"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const Case& c : cases) EXPECT_EQ(Utf8ToUtf16(c.bytes), c.expected) << c.bytes;
}

TEST(Utf16ToUtf8, RoundTripAndLoneSurrogates) {
    const std::u16string text = u"G\u00F6rli\u20AC \U0001F600";
    EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(text)), text);
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(EqualsAsciiNoCase, OnlyAsciiLettersFold) {
    EXPECT_TRUE(EqualsAsciiNoCase(u"CANCEL", u"cancel"));
    EXPECT_FALSE(EqualsAsciiNoCase(u"Cancelled", u"Cancel"));
    // Letters outside ASCII, such as these two, are not folded.
    EXPECT_FALSE(EqualsAsciiNoCase(u"\u00C4", u"\u00E4"));
    EXPECT_FALSE(EqualsAsciiNoCase(u"[", u"{"));  // 0x5B vs 0x7B differ by 32 but are not letters
}
