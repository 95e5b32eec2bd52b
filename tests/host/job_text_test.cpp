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

TEST(FirstTextNameClash, PagesWhoseTextWouldReplaceAFileOfTheJob) {
    struct Case {
        const char* name;
        std::vector<std::u16string> pages;
        std::optional<std::size_t> perPage;  // one text file per page
        std::optional<std::size_t> perJob;   // one text file per job
    };
    const Case cases[] = {
        {"distinct pages", {u"C:\\j\\job_p0001.emf", u"C:\\j\\job_p0002.emf"}, std::nullopt, std::nullopt},
        {"names differing in the last three characters", {u"C:\\j\\x.e01", u"C:\\j\\x.e02", u"C:\\j\\x.e03"}, 1,
         std::nullopt},
        {"the same page listed twice", {u"C:\\j\\p1.emf", u"C:\\j\\p2.emf", u"C:\\j\\p1.emf"}, 2, std::nullopt},
        {"a page named *.txt", {u"C:\\j\\p1.emf", u"C:\\j\\page.txt"}, 1, std::nullopt},
        {"page 0 named *.TXT: its own text in either arrangement", {u"C:\\j\\page.TXT", u"C:\\j\\p2.emf"}, 0, 0},
        {"a text name that is a later page", {u"C:\\j\\abc.emf", u"C:\\j\\abc.txt"}, 0, 0},
        {"case and slashes do not tell files apart", {u"C:\\j\\X.E01", u"c:/j/x.e02"}, 1, std::nullopt},
        {"one file per job: later pages' text names do not matter", {u"C:\\j\\a1.emf", u"C:\\j\\b.e01", u"C:\\j\\b.e02"},
         2, std::nullopt},
        {"short names are left to their own check", {u"C:\\a.em", u"C:\\a.em", u"C:\\j\\p1.emf"}, std::nullopt,
         std::nullopt},
        {"no pages", {}, std::nullopt, std::nullopt},
        // The file system drops the dots and blanks that end a name.
        {"a page named *.txt. beside its text's page", {u"C:\\j\\a.emf", u"C:\\j\\a.txt."}, 0, 0},
        {"a page named *.txt with blanks and dots", {u"C:\\j\\p1.emf", u"C:\\j\\p1.txt .. "}, 0, 0},

    };
    for (const Case& c : cases) {
        EXPECT_EQ(FirstTextNameClash(c.pages, true), c.perPage) << c.name;
        EXPECT_EQ(FirstTextNameClash(c.pages, false), c.perJob) << c.name;
    }
}

TEST(SectionWithKeys, SetsKeysInPlaceAndKeepsTheRest) {
    using Keys = std::vector<std::pair<std::u16string, std::u16string>>;
    const std::u16string nul(1, u'\0');
    auto lines = [&nul](std::initializer_list<const char16_t*> list) {
        std::u16string out;
        for (const char16_t* line : list) out += std::u16string(line) + nul;
        return out + nul;
    };
    struct Case {
        const char* name;
        std::u16string before;
        Keys keys;
        std::u16string after;
    };
    const Case cases[] = {
        {"empty section", nul, {{u"Count", u"2"}, {u"File0", u"a.txt"}, {u"File1", u"b.txt"}},
         lines({u"Count=2", u"File0=a.txt", u"File1=b.txt"})},
        {"an earlier run's keys: the ones set take their new values in place, the others stay",
         lines({u"count=5", u"Other=x=y", u"FILE0=old0", u"File4=old4", u"no equals sign"}),
         {{u"Count", u"2"}, {u"File0", u"a"}, {u"File1", u"b"}},
         lines({u"Count=2", u"Other=x=y", u"File0=a", u"File4=old4", u"no equals sign", u"File1=b"})},
        {"a key listed twice is set once, where it stood first", lines({u"File0=1", u"File0=2"}), {{u"File0", u"n"}},
         lines({u"File0=n"})},
        {"no keys: the section as it was", lines({u"A=1"}), {}, lines({u"A=1"})},
    };
    for (const Case& c : cases) EXPECT_EQ(SectionWithKeys(c.before, c.keys), c.after) << c.name;
}
