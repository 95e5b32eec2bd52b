/*
 * Checks the pure rules behind a job's text output: where the job path starts on a command line,
 * how a page's text file is named and which byte order mark it gets, and which page's text name
 * would overwrite another file of the job. It also checks how JobProfile reads, lists and rewrites
 * an INI-style job file. The profile tests supply a small codec (Latin-1, or UTF-8 up to two
 * bytes), so file bytes turn into text without any platform call. Each table pairs an input with
 * its expected result, and a failing case names itself in the message.
 */
#include "job_profile.h"
#include "job_text.h"

#include <gtest/gtest.h>

using namespace tlvr;

// The program name runs to the first blank or control character outside quotes, so a quoted pair
// inside it keeps its blank. An unclosed opening quote takes the whole line and leaves no path.
// Blanks after the name are skipped, and the rest comes back as is, trailing blanks and quotes
// included.
TEST(JobPathFromCommandLine, RestOfTheLineAfterTheProgramName) {
    struct Case {
        std::u16string line;
        std::u16string path;
    };
    const Case cases[] = {
        {u"tlvrdisp.exe C:\\jobs\\job 1.ini", u"C:\\jobs\\job 1.ini"},
        {u"\"C:\\Program Files\\TALVERIN\\tlvrdisp.exe\" C:\\my jobs\\a.ini", u"C:\\my jobs\\a.ini"},
        {u"\"C:\\dir\\tlvrdisp.exe\"   \t C:\\a.ini  ", u"C:\\a.ini  "},  // trailing blanks kept
        {u"tlvrdisp.exe \"C:\\a.ini\"", u"\"C:\\a.ini\""},                // quotes kept
        {u"tlvrdisp.exe", u""},
        {u"tlvrdisp.exe   ", u""},
        {u"\"C:\\unclosed quote\\tlvrdisp.exe C:\\a.ini", u""},
        {u"C:\\x\\tlvr\"disp one\".exe C:\\a.ini", u"C:\\a.ini"},
        {u"tlvrdisp.exe\x01"
         u"C:\\a.ini",
         u"C:\\a.ini"},  // control characters are blanks
        {u"", u""},
    };
    for (const Case& c : cases) EXPECT_EQ(JobPathFromCommandLine(c.line), c.path);
}

// Whatever the last three characters are, they become txt: 'abcdefgh' turns into 'abcdetxt', and
// '.EMF' into '.txt'.
TEST(TextFileName, LastThreeCharactersBecomeTxt) {
    EXPECT_EQ(TextFileName(u"C:\\jobs\\page0001.emf"), u"C:\\jobs\\page0001.txt");
    EXPECT_EQ(TextFileName(u"C:\\abcdefgh"), u"C:\\abcdetxt");
    EXPECT_EQ(TextFileName(u"C:\\a.EMF"), u"C:\\a.txt");
}

// Encoding 0 has no mark, 1 gets the UTF-16 little-endian mark FF FE, and 2, 3 or any other value
// such as 77 gets the UTF-8 mark EF BB BF; with the flag false, no encoding gets a mark.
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
    // Per page, the result is the first page whose text name matches an earlier page's text name
    // or any page, ignoring case and slash kind; x.e01 and x.e02 both become x.txt, so page 1
    // clashes. Per job, only page 0's text name counts.
    const Case cases[] = {
        {"distinct pages", {u"C:\\j\\job_p0001.emf", u"C:\\j\\job_p0002.emf"}, std::nullopt, std::nullopt},
        {"names differing in the last three characters",
         {u"C:\\j\\x.e01", u"C:\\j\\x.e02", u"C:\\j\\x.e03"},
         1,
         std::nullopt},
        {"the same page listed twice", {u"C:\\j\\p1.emf", u"C:\\j\\p2.emf", u"C:\\j\\p1.emf"}, 2, std::nullopt},
        {"a page named *.txt", {u"C:\\j\\p1.emf", u"C:\\j\\page.txt"}, 1, std::nullopt},
        {"page 0 named *.TXT: its own text in either arrangement", {u"C:\\j\\page.TXT", u"C:\\j\\p2.emf"}, 0, 0},
        {"a text name that is a later page", {u"C:\\j\\abc.emf", u"C:\\j\\abc.txt"}, 0, 0},
        {"case and slashes do not tell files apart", {u"C:\\j\\X.E01", u"c:/j/x.e02"}, 1, std::nullopt},
        {"one file per job: later pages' text names do not matter",
         {u"C:\\j\\a1.emf", u"C:\\j\\b.e01", u"C:\\j\\b.e02"},
         2,
         std::nullopt},
        {"short names are left to their own check",
         {u"C:\\a.em", u"C:\\a.em", u"C:\\j\\p1.emf"},
         std::nullopt,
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
    // The job file itself is never replaced by a text: page 0's text in
    // either arrangement, a later page's with one file per page.
    const std::vector<std::u16string> job{u"C:\\j\\JOB00001.txt"};
    // Page 0's text job00001.txt is the job file's name in another case, so it clashes in both
    // arrangements.
    const std::vector<std::u16string> first{u"C:\\j\\job00001.emf", u"C:\\j\\job00002.emf"};
    EXPECT_EQ(FirstTextNameClash(first, true, job), std::optional<std::size_t>(0));
    EXPECT_EQ(FirstTextNameClash(first, false, job), std::optional<std::size_t>(0));
    // Here page 1's text would be the job file, which only the per-page arrangement writes.
    const std::vector<std::u16string> later{u"C:\\j\\p1.emf", u"C:\\j\\job00001.emf"};
    EXPECT_EQ(FirstTextNameClash(later, true, job), std::optional<std::size_t>(1));
    EXPECT_EQ(FirstTextNameClash(later, false, job), std::nullopt);
    // A job file that no text name reaches gives no clash.
    EXPECT_EQ(FirstTextNameClash(later, true, {u"C:\\j\\job.ini"}), std::nullopt);
}

namespace {

// ANSI as Latin-1 and UTF-8 both ways, enough for these files.
std::u16string Decode(ProfileEncoding encoding, std::string_view bytes) {
    // Each byte is one unit, except that in UTF-8 a byte of 0xC0 or more joins the next one as a
    // two-byte sequence: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    std::u16string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        // A lead byte at the very end has no partner and is kept as it is.
        if (encoding == ProfileEncoding::Utf8 && b >= 0xC0 && i + 1 < bytes.size()) {
            out.push_back(static_cast<char16_t>((b & 0x1F) << 6 | (static_cast<unsigned char>(bytes[++i]) & 0x3F)));
        } else {
            out.push_back(b);
        }
    }
    return out;
}
std::string Encode(ProfileEncoding encoding, std::u16string_view text) {
    std::string out;
    for (const char16_t c : text) {
        // Units from 0x80 become two bytes, which is exact only below 0x800, a range the tested
        // texts stay within; in ANSI, a unit above 0xFF is written as '?'.
        if (encoding == ProfileEncoding::Utf8 && c >= 0x80) {
            out.push_back(static_cast<char>(0xC0 | c >> 6));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(c < 0x100 ? c : '?'));
        }
    }
    return out;
}
// JobProfile takes this pair to turn file bytes into text and edited text back into bytes.
constexpr ProfileCodec kCodec{Decode, Encode};

std::string Utf16(std::u16string_view text, bool littleEndian = true) {
    // The mark comes first, then each unit's two bytes, low before high for little-endian: '['
    // becomes 5B 00.
    std::string out = littleEndian ? "\xFF\xFE" : "\xFE\xFF";
    for (const char16_t c : text) {
        const char low = static_cast<char>(c & 0xFF), high = static_cast<char>(c >> 8);
        out += littleEndian ? std::string{low, high} : std::string{high, low};
    }
    return out;
}

}  // namespace

TEST(JobProfile, ValuesAsTheProfileFunctionsReadThem) {
    struct Case {
        const char* name;
        std::string file;
        std::u16string section, key;
        std::u16string value;
        std::size_t capacity = kProfileValueCapacity;
    };
    // These cases pin how a value is found: the first section and first key of a name are used,
    // names match ignoring case for A to Z only, blanks are trimmed, quotes are dropped only when
    // they match, and every kind of line break is accepted.
    const Case cases[] = {
        {"plain", "[EMF]\r\nCount=3\r\n", u"EMF", u"Count", u"3"},
        {"blanks around names and values", " [ EMF ] \r\n\t Count \t=\t 3 x \r\n", u"EMF", u"Count", u"3 x"},
        {"case of section and key", "[emf]\r\ncOUNT=3\r\n", u"EMF", u"Count", u"3"},
        {"only A to Z without regard to case",
         "\xEF\xBB\xBF[Dev\xC4\xB0"
         "ce]\r\nx=1\r\n",
         u"Device", u"x", u""},
        {"only the first section of a name", "[EMF]\r\nA=1\r\n[Other]\r\n[EMF]\r\nCount=3\r\n", u"EMF", u"Count", u""},
        {"the first key of a name", "[EMF]\r\nCount=1\r\ncount=2\r\n", u"EMF", u"Count", u"1"},
        {"a key without '=' has no value", "[EMF]\r\nCount\r\nCount=2\r\n", u"EMF", u"Count", u""},
        {"the value keeps later '='", "[EMF]\r\nFile0=a=b\r\n", u"EMF", u"File0", u"a=b"},
        {"'[' without ']' starts no section", "[EMF]\r\n[broken\r\nCount=3\r\n", u"EMF", u"Count", u"3"},
        {"a section's name ends at the last ']'", "[EMF] x ]\r\nCount=3\r\n", u"EMF] x", u"Count", u"3"},
        {"keys before any section belong to none", "Count=3\r\n[EMF]\r\n", u"EMF", u"Count", u""},
        {"CR alone ends lines", "[EMF]\rCount=3\r[TXT]\rCount=1", u"EMF", u"Count", u"3"},
        {"LF alone ends lines", "[EMF]\nCount=3\n", u"EMF", u"Count", u"3"},
        {"quotes around the value go", "[A]\r\nk=\"x y\"\r\n", u"A", u"k", u"x y"},
        {"single quotes too", "[A]\r\nk='x'\r\n", u"A", u"k", u"x"},
        {"unmatched quotes stay", "[A]\r\nk=\"x'\r\n", u"A", u"k", u"\"x'"},
        {"a lone quote stays", "[A]\r\nk=\"\r\n", u"A", u"k", u"\""},
        {"cut to the capacity", "[A]\r\nk=abcdef\r\n", u"A", u"k", u"abc", 4},
        {"a quoted value cut loses no quote it did not copy", "[A]\r\nk=\"abcdef\"\r\n", u"A", u"k", u"abc", 4},
        {"the closing quote just out of reach takes a letter with it", "[A]\r\nk=\"abc\"\r\n", u"A", u"k", u"ab", 4},
        {"a null ends a value", std::string("[A]\r\nk=ab\0cd\r\n", 14), u"A", u"k", u"ab"},
        {"UTF-8 with its mark", "\xEF\xBB\xBF[A]\r\nk=\xC3\xA9\r\n", u"A", u"k", u"\u00E9"},
        {"UTF-16 little-endian", Utf16(u"[A]\r\nk=\u4E2D\r\n"), u"A", u"k", u"\u4E2D"},
        {"UTF-16 big-endian", Utf16(u"[A]\r\nk=\u4E2D\r\n", false), u"A", u"k", u"\u4E2D"},
        {"no file", "", u"A", u"k", u""},
    };
    // With a capacity of 4, at most three units come back; a matching closing quote just past the
    // cut costs one more letter, while one further off does not.
    for (const Case& c : cases) {
        const JobProfile profile(c.file, kCodec);
        EXPECT_EQ(profile.String(c.section, c.key, c.capacity), c.value) << c.name;
    }
}

// ProfileNumber takes leading blanks, a sign, and digits up to the first other character. The
// prefixes 0x, 0o and 0b pick base 16, 8 and 2; an uppercase 0X does not, and reads 0. A leading 0
// alone stays decimal. Values wrap modulo 2^32: -1 is 0xFFFFFFFF and 4294967297 is 1.
TEST(JobProfile, NumbersAsThePlatformConvertsThem) {
    const std::pair<std::u16string, std::uint32_t> cases[] = {
        {u"3", 3},    {u"  42", 42},      {u"-1", 0xFFFFFFFFu}, {u"+7", 7},    {u"12abc", 12},
        {u"many", 0}, {u"0x1F", 31},      {u"0X1F", 0},         {u"0o17", 15}, {u"0b101", 5},
        {u"08", 8},   {u"4294967296", 0}, {u"4294967297", 1},   {u"", 0},      {u"- 5", 0},
    };
    for (const auto& [text, number] : cases)
        EXPECT_EQ(ProfileNumber(text), number) << std::string(text.begin(), text.end());
    // Read into 30 units: later digits are not there.
    const JobProfile profile("[EMF]\r\nCount=\"12\"\r\nLong=" + std::string(29, '0') + "7\r\n", kCodec);
    // The quotes around "12" go before the number is read.
    EXPECT_EQ(profile.Number(u"EMF", u"Count"), 12u);
    EXPECT_EQ(profile.Number(u"EMF", u"Long"), 0u);
}

// FileKeys reads FileN keys from the first section of the name, matching without regard to case. N
// must be plain decimal within 32 bits, so File02, Filex and File4294967296 drop out. The first of
// a repeated index wins, a key without '=' keeps an empty value, and the second [EMF] is never
// read.
TEST(JobProfile, FileKeysOfASectionInOneLook) {
    const JobProfile profile(
        "[EMF]\r\nCount=9\r\nFile0=a\r\nfile1=b\r\nFile02=no\r\nFILE2=c\r\nFile2=later\r\nFile3\r\nFilex=no\r\n"
        "File4294967295=max\r\nFile4294967296=no\r\n[EMF]\r\nFile4=hidden\r\n",
        kCodec);
    const std::map<std::uint32_t, std::u16string> expected{
        {0, u"a"}, {1, u"b"}, {2, u"c"}, {3, u""}, {4294967295u, u"max"}};
    EXPECT_EQ(profile.FileKeys(u"EMF"), expected);
    EXPECT_TRUE(profile.FileKeys(u"TXT").empty());
    // A listing of the key names: "File02" counts, "File3" without '=' and
    // the highest index do not; an empty name ends the listing.
    EXPECT_EQ(profile.ListedFileKeysEnd(u"EMF"), 3u);
    EXPECT_EQ(profile.ListedFileKeysEnd(u"TXT"), 0u);
    // The empty name stops the listing after File1, so File7 is never seen; the result is one past
    // the highest index listed, here 2.
    EXPECT_EQ(JobProfile("[EMF]\r\nFile1=a\r\n=x\r\nFile7=b\r\n", kCodec).ListedFileKeysEnd(u"EMF"), 2u);
}

TEST(JobProfile, EditedFileKeepsEveryOtherLineByteForByte) {
    using Keys = std::vector<std::pair<std::u16string, std::u16string>>;
    const Keys listing{{u"Count", u"2"}, {u"File0", u"a.txt"}, {u"File1", u"b.txt"}};
    struct Case {
        const char* name;
        std::string before;
        Keys keys;
        std::vector<std::u16string> remove;
        std::string after;
    };
    // Edited sets each key in the first section of the given name, replacing the first line of
    // that key and dropping its repeats. Remaining keys are appended at that section's end, or in
    // a new section at the file's end. Every section named in remove is dropped. A last line
    // without a break gets one before anything is added.
    const Case cases[] = {
        {"a new section at the end",
         "[Device]\r\nDeviceName=TALVERIN\r\n",
         listing,
         {},
         "[Device]\r\nDeviceName=TALVERIN\r\n[TXT]\r\nCount=2\r\nFile0=a.txt\r\nFile1=b.txt\r\n"},
        {"after a last line without a break",
         "[Device]\r\nDeviceName=TALVERIN",
         {{u"Count", u"1"}},
         {},
         "[Device]\r\nDeviceName=TALVERIN\r\n[TXT]\r\nCount=1\r\n"},
        {"an earlier run's keys: set in place, duplicates gone, the rest kept as written",
         "; note\r\n[TXT]\r\n  count = 5 \r\nOther=x=y\r\nFILE0=old0\n\nFile4=old4\r\nno equals sign\r\nfile0=dup\r\n"
         "[Next]\r\nKey = kept  \r\n",
         listing,
         {},
         "; note\r\n[TXT]\r\nCount=2\r\nOther=x=y\r\nFile0=a.txt\r\nFile4=old4\r\nno equals sign\r\nFile1=b.txt\r\n"
         "[Next]\r\nKey = kept  \r\n"},
        {"every section of a removed name goes with its lines",
         "[Device]\r\nA=1\r\n[EMF]\r\nCount=1\r\nFile0=p.emf\r\n[Document]\r\nJobID=7\r\n[emf]\r\nFile1=q\r\n",
         listing,
         {u"EMF"},
         "[Device]\r\nA=1\r\n[Document]\r\nJobID=7\r\n[TXT]\r\nCount=2\r\nFile0=a.txt\r\nFile1=b.txt\r\n"},
        {"only a removal", "[EMF]\r\nCount=1\r\n[TXT]\r\nCount=1\r\n", {}, {u"EMF"}, "[TXT]\r\nCount=1\r\n"},
        {"only the first section of the name is set",
         "[TXT]\r\nA=1\r\n[TXT]\r\nCount=9\r\n",
         {{u"Count", u"1"}},
         {},
         "[TXT]\r\nA=1\r\nCount=1\r\n[TXT]\r\nCount=9\r\n"},
        {"the mark stays",
         "\xEF\xBB\xBF[A]\r\nk=\xC3\xA9\r\n",
         {{u"File0", u"\u00E9.txt"}},
         {},
         "\xEF\xBB\xBF[A]\r\nk=\xC3\xA9\r\n[TXT]\r\nFile0=\xC3\xA9.txt\r\n"},
    };
    for (const Case& c : cases) {
        const JobProfile profile(c.before, kCodec);
        EXPECT_EQ(profile.Edited(u"TXT", c.keys, c.remove), c.after) << c.name;
    }
    // UTF-16 stays UTF-16, byte order and all.
    for (const bool little : {true, false}) {
        const JobProfile profile(Utf16(u"[EMF]\r\nFile0=x\r\n[TXT]\r\n", little), kCodec);
        EXPECT_EQ(profile.Edited(u"TXT", {{u"Count", u"1"}}, {u"EMF"}), Utf16(u"[TXT]\r\nCount=1\r\n", little));
    }
}
