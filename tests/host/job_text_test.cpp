#include "job_text.h"

#include <gtest/gtest.h>

using namespace tlvr;

TEST(JobPathFromCommandLine, RestOfTheLineAfterTheProgramName) {
    struct Case {
        std::u16string line;
        std::u16string path;
    };
    const Case cases[] = {
        {u"tlvrdisp.exe C:\\jobs\\job 1.ini", u"C:\\jobs\\job 1.ini"},
        {u"\"C:\\Program Files\\TALVERIN\\tlvrdisp.exe\" C:\\my jobs\\a.ini", u"C:\\my jobs\\a.ini"},
        {u"\"C:\\dir\\tlvrdisp.exe\"   \t C:\\a.ini  ", u"C:\\a.ini  "},  // trailing blanks kept
        {u"tlvrdisp.exe \"C:\\a.ini\"", u"\"C:\\a.ini\""},                  // quotes kept
        {u"tlvrdisp.exe", u""},
        {u"tlvrdisp.exe   ", u""},
        {u"\"C:\\unclosed quote\\tlvrdisp.exe C:\\a.ini", u""},
        {u"C:\\x\\tlvr\"disp one\".exe C:\\a.ini", u"C:\\a.ini"},
        {u"tlvrdisp.exe\x01" u"C:\\a.ini", u"C:\\a.ini"},                  // control characters are blanks
        {u"", u""},
    };
    for (const Case& c : cases) EXPECT_EQ(JobPathFromCommandLine(c.line), c.path);
}

TEST(TextFileName, LastThreeCharactersBecomeTxt) {
    EXPECT_EQ(TextFileName(u"C:\\jobs\\page0001.emf"), u"C:\\jobs\\page0001.txt");
    EXPECT_EQ(TextFileName(u"C:\\abcdefgh"), u"C:\\abcdetxt");
    EXPECT_EQ(TextFileName(u"C:\\a.EMF"), u"C:\\a.txt");
}

TEST(ByteOrderMark, PerEncoding) {
    EXPECT_EQ(ByteOrderMark(0, true), "");
    EXPECT_EQ(ByteOrderMark(1, true), std::string("\xFF\xFE"));
    EXPECT_EQ(ByteOrderMark(2, true), std::string("\xEF\xBB\xBF"));
    EXPECT_EQ(ByteOrderMark(3, true), std::string("\xEF\xBB\xBF"));
    EXPECT_EQ(ByteOrderMark(77, true), std::string("\xEF\xBB\xBF"));
    for (std::uint32_t e : {0u, 1u, 2u, 3u}) EXPECT_EQ(ByteOrderMark(e, false), "");
}
