/*
 * Checks the pure delivery rules against fixed input and expected pairs: the client's and helper's
 * command lines, the clipboard message id range, which start errors are worth retrying,
 * millisecond parsing, time limits by page count and converter exit codes.
 */
#include "delivery_rules.h"

#include <gtest/gtest.h>

using namespace tlvr;

// A path with a blank is quoted, a quoted one keeps its arguments, and an unquoted line with a
// blank is quoted whole, arguments included.
TEST(ClientCommandLine, QuotesAPathWithBlanksOnly) {
    EXPECT_EQ(ClientCommandLine(u"C:\\Program Files\\Client\\client.exe"),
              u"\"C:\\Program Files\\Client\\client.exe\"");
    EXPECT_EQ(ClientCommandLine(u"C:\\Client\\client.exe"), u"C:\\Client\\client.exe");
    EXPECT_EQ(ClientCommandLine(u"\"C:\\Program Files\\c.exe\" /job"), u"\"C:\\Program Files\\c.exe\" /job");
    EXPECT_EQ(ClientCommandLine(u"C:\\c.exe /a"), u"\"C:\\c.exe /a\"");
}

// Ids 0x8000 to 0xBFFF pass unchanged; anything below or from 0xC000 up falls back to 0x8000.
TEST(ClipboardMessageId, RangeRule) {
    for (std::uint32_t id : {0u, 0x7FFFu, 0xC000u, 0xFFFFFFFFu, 0x80000000u})
        EXPECT_EQ(ClipboardMessageId(id), 0x8000u) << id;
    for (std::uint32_t id : {0x8000u, 0x9000u, 0xBFFFu}) EXPECT_EQ(ClipboardMessageId(id), id) << id;
}

// The helper lies beside the agent and is quoted; the job path follows unquoted even with a blank,
// and the last argument is the largest length allowed.
TEST(HelperCommandLine, QuotedHelperBlankAndUnquotedJobPath) {
    EXPECT_EQ(
        HelperCommandLine(u"C:\\Program Files\\TALVERIN\\vpagent.exe", u"tlvrdisp.exe", u"C:\\my jobs\\j.ini", 1023),
        u"\"C:\\Program Files\\TALVERIN\\tlvrdisp.exe\" C:\\my jobs\\j.ini");
    const std::u16string exact = u"\"C:\\p.exe\" C:\\j.ini";
    EXPECT_EQ(HelperCommandLine(u"C:\\vpagent.exe", u"p.exe", u"C:\\j.ini", exact.size()), exact);
    // One unit shorter than the exact line gives no command line at all.
    EXPECT_FALSE(HelperCommandLine(u"C:\\vpagent.exe", u"p.exe", u"C:\\j.ini", exact.size() - 1));
}

TEST(IsTransientStartError, OnlyShortagesLocksAndTheInternalError) {
    for (std::uint32_t error : {8u, 14u, 32u, 33u, 1359u, 1450u, 1451u, 1452u, 1453u, 1454u, 1455u, 1816u})
        EXPECT_TRUE(IsTransientStartError(error)) << error;
    // Missing file or path, no right, not a program, name too long, bad
    // parameter, success: trying again changes nothing.
    for (std::uint32_t error : {0u, 2u, 3u, 5u, 87u, 193u, 206u, 1360u, 1449u, 1456u})
        EXPECT_FALSE(IsTransientStartError(error)) << error;
}

// Up to nine decimal digits; blanks, signs and suffixes are refused.
TEST(ParseMilliseconds, DecimalDigitsOnly) {
    struct Case {
        const char16_t* text;
        std::optional<std::uint32_t> value;
    };
    const Case cases[] = {{u"0", 0u},
                          {u"3000", 3000u},
                          {u"999999999", 999999999u},
                          {u"", std::nullopt},
                          {u"1000000000", std::nullopt},
                          {u"-5", std::nullopt},
                          {u"12s", std::nullopt},
                          {u" 12", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(ParseMilliseconds(c.text), c.value);
}

// 300000 ms plus 30000 per page, capped at a day: 100 pages give 3300000, and 2870 give exactly
// 86400000.
TEST(ConverterTimeLimit, GrowsWithThePagesUpToADay) {
    const struct {
        std::uint32_t pages;
        std::uint32_t ms;
    } cases[] = {{0, 300000}, {1, 330000}, {100, 3300000}, {2870, 86400000}, {0xFFFFFFFF, 86400000}};
    for (const auto& c : cases) EXPECT_EQ(ConverterTimeLimitMs(c.pages), c.ms) << c.pages;
}

// The converter's limit plus 300000: 0 pages give 600000, and the capped 86400000 gives 86700000.
TEST(PreprocessorTimeLimit, TheConvertersAndFiveMinutesForAPrompt) {
    const struct {
        std::uint32_t pages;
        std::uint32_t ms;
    } cases[] = {{0, 600000}, {1, 630000}, {0xFFFFFFFF, 86700000}};
    for (const auto& c : cases) EXPECT_EQ(PreprocessorTimeLimitMs(c.pages), c.ms) << c.pages;
}

TEST(ConverterExitCode, OnlyZeroAndOneAreItsOwnEnds) {
    const struct {
        std::uint32_t code;
        bool own;
    } cases[] = {{0, true}, {1, true}, {2, false}, {0xC0000005, false}, {0x40010004, false}, {0xFFFFFFFF, false}};
    for (const auto& c : cases) EXPECT_EQ(IsConverterCompletion(c.code), c.own) << c.code;
    // Always eight upper-case hex digits after 0x, padded with zeros.
    EXPECT_EQ(HexNumberText(0xC0000005), u"0xC0000005");
    EXPECT_EQ(HexNumberText(1), u"0x00000001");
}
