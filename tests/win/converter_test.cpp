// The real tlvrdisp.exe on job files made for each case.
#include "harness/emf.h"
#include "harness/files.h"
#include "harness/log.h"
#include "harness/printer.h"
#include "harness/processes.h"
#include "harness/registry.h"
#include "harness/watchers.h"
#include "converter_run.h"
#include "hostile_pages.h"
#include "job_file.h"
#include "wide.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>

using namespace harness;

namespace {

const std::wstring kKey = L"Software\\TALVERIN";

std::wstring PageText(int page) {
    return L"Page " + std::to_wstring(page + 1) + L" first line\r\nsecond line \u4E2D \u00E9";
}

struct TestJob {
    std::wstring jobFile;
    std::vector<std::wstring> pages;

    std::wstring Get(const wchar_t* section, const wchar_t* key) const { return JobString(jobFile, section, key); }
    std::wstring TextName(int page) const { return pages[page].substr(0, pages[page].size() - 3) + L"txt"; }
};

// A job of `count` pages in a fresh directory; page i holds PageText(i).
TestJob MakeJob(const std::wstring& dirName, int count, const std::wstring& jobName = L"job.ini") {
    TestJob job;
    const std::wstring dir = FreshJobDirectory(dirName);
    job.jobFile = dir + L"\\" + jobName;
    WritePrivateProfileStringW(L"Device", L"DeviceName", L"TALVERIN", job.jobFile.c_str());
    WritePrivateProfileStringW(L"Document", L"JobID", L"7", job.jobFile.c_str());
    WritePrivateProfileStringW(L"EMF", L"Count", std::to_wstring(count).c_str(), job.jobFile.c_str());
    for (int i = 0; i < count; ++i) {
        job.pages.push_back(dir + L"\\page000" + std::to_wstring(i + 1) + L".emf");
        EXPECT_TRUE(RecordPage(job.pages.back(), L"Courier New", 10,
                               {{300, 300, L"Page " + std::to_wstring(i + 1) + L" first line"},
                                {300, 500, L"second line \u4E2D \u00E9"}}));
        WritePrivateProfileStringW(L"EMF", (L"File" + std::to_wstring(i)).c_str(), job.pages.back().c_str(),
                                   job.jobFile.c_str());
    }
    WritePrivateProfileStringW(nullptr, nullptr, nullptr, nullptr);
    return job;
}

DWORD Convert(const std::wstring& argument) {
    return harness::Run(Quoted(converter_run::ConverterUnderTest()) + L" " + argument);
}

std::string Bytes(const std::wstring& path) {
    const std::vector<BYTE> b = ReadFileBytes(path);
    return std::string(b.begin(), b.end());
}

std::string Utf16Bytes(const std::wstring& text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * 2);
}

std::string AnsiBytes(const std::wstring& text) {
    const int n =
        ::WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n, '\0');
    ::WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

class ConverterTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallPrinter();
        ResetSettings();
        DeleteLog();
        SetDword(HKEY_LOCAL_MACHINE, kKey, L"Log", 1);
        SetDword(HKEY_LOCAL_MACHINE, kKey, L"Message Mode", 1);
        SetDword(HKEY_CURRENT_USER, kKey, L"TXT: Enabled", 1);
        SetDword(HKEY_CURRENT_USER, kKey, L"TXT: Keep formatting", 0);
        listener_ = std::make_unique<Listener>(std::vector<std::wstring>{L"TALVERIN progress message"});
    }
    void TearDown() override {
        listener_.reset();
        DeleteLog();
        ResetSettings();
    }
    static void Set(const wchar_t* name, DWORD value) { SetDword(HKEY_CURRENT_USER, kKey, name, value); }

    // What the converter broadcast: notify codes with their error numbers, and progress pairs.
    std::vector<Broadcast> Notifications() const {
        std::vector<Broadcast> out;
        for (const Broadcast& b : listener_->Records())
            if (b.name == "TALVERIN_notify_message") out.push_back(b);
        return out;
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> Progress() const {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        for (const Broadcast& b : listener_->Records())
            if (b.name == "TALVERIN progress message") out.emplace_back(b.wParam, b.lParam);
        return out;
    }
    // Waits for the broadcasts still on their way to the listener.
    void Settle(size_t count) const { listener_->WaitForRecords(count, 3000); }

    std::unique_ptr<Listener> listener_;
};

struct EarlyExitCase {
    const char* name;
    std::function<std::wstring(TestJob&)> arrange;  // returns the command-line argument
    DWORD exitCode;
    std::uint64_t code;  // 0: nothing reported
};

TEST_F(ConverterTest, EarlyExitsLeaveTheJobUntouched) {
    const EarlyExitCase cases[] = {
        {"no such job file", [](TestJob& j) { return j.jobFile + L".missing"; }, 0, 0xF011},
        {"quoted path", [](TestJob& j) { return Quoted(j.jobFile); }, 0, 0xF011},
        {"command line longer than a job path", [](TestJob& j) { return j.jobFile + std::wstring(260, L' '); }, 0,
         0xF011},
        {"device name in lower case",
         [](TestJob& j) {
             WritePrivateProfileStringW(L"Device", L"DeviceName", L"talverin", j.jobFile.c_str());
             return j.jobFile;
         },
         1, 0},
        {"other device name",
         [](TestJob& j) {
             WritePrivateProfileStringW(L"Device", L"DeviceName", L"TALVERIN2", j.jobFile.c_str());
             return j.jobFile;
         },
         1, 0},
        {"no pages",
         [](TestJob& j) {
             WritePrivateProfileStringW(L"EMF", L"Count", L"0", j.jobFile.c_str());
             return j.jobFile;
         },
         0, 0xF012},
        {"garbage count",
         [](TestJob& j) {
             WritePrivateProfileStringW(L"EMF", L"Count", L"many", j.jobFile.c_str());
             return j.jobFile;
         },
         0, 0xF012},
        {"log file cannot be opened",
         [](TestJob& j) {
             ::CreateDirectoryW(LogPath().c_str(), nullptr);
             return j.jobFile;
         },
         0, 0xF001},
    };
    for (const EarlyExitCase& c : cases) {
        DeleteLog();
        TestJob job = MakeJob(L"early", 2);
        const std::wstring argument = c.arrange(job);
        WritePrivateProfileStringW(nullptr, nullptr, nullptr, nullptr);
        const std::string before = Bytes(job.jobFile);
        const size_t seen = listener_->Records().size();
        EXPECT_EQ(Convert(argument), c.exitCode) << c.name;
        if (c.code) {
            ASSERT_TRUE(listener_->WaitForRecords(seen + 1)) << c.name;
            const Broadcast b = listener_->Records()[seen];
            EXPECT_EQ(b.wParam, c.code) << c.name;
            // The open failure carries the system's error; the others none.
            EXPECT_EQ(b.lParam != 0, c.code == 0xF001) << c.name;
        } else {
            ASSERT_TRUE(listener_->Settle()) << c.name;
            EXPECT_EQ(listener_->Records().size(), seen) << c.name;
        }
        EXPECT_EQ(Bytes(job.jobFile), before) << c.name;
        for (const std::wstring& page : job.pages) EXPECT_TRUE(FileExists(page)) << c.name;
        EXPECT_FALSE(FileExists(job.TextName(0))) << c.name;
    }
    DeleteLog();
}

TEST_F(ConverterTest, NoPagesIsLoggedWithoutTheLastLine) {
    TestJob job = MakeJob(L"nopages", 1);
    WritePrivateProfileStringW(L"EMF", L"Count", L"0", job.jobFile.c_str());
    WritePrivateProfileStringW(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(Convert(job.jobFile), 0u);
    EXPECT_EQ(LogEntries(), (std::vector<std::wstring>{L"Converter started.", L"No pages to process."}));
}

TEST_F(ConverterTest, OneFilePerPage) {
    Set(L"TXT: Separate", 1);
    TestJob job = MakeJob(L"separate", 3);
    EXPECT_EQ(Convert(job.jobFile), 0u);
    EXPECT_EQ(job.Get(L"TXT", L"Count"), L"3");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(job.Get(L"TXT", (L"File" + std::to_wstring(i)).c_str()), job.TextName(i));
        EXPECT_EQ(Bytes(job.TextName(i)), AnsiBytes(PageText(i))) << i;  // no line break after the page
        EXPECT_FALSE(FileExists(job.pages[i]));
    }
    EXPECT_EQ(job.Get(L"EMF", L"Count"), L"");
    EXPECT_EQ(job.Get(L"EMF", L"File0"), L"");
    EXPECT_EQ(job.Get(L"Device", L"DeviceName"), L"TALVERIN");
    Settle(3);
    EXPECT_EQ(Progress(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 1}, {3, 2}, {3, 3}}));
    const std::vector<std::wstring> entries = LogEntries();
    ASSERT_GE(entries.size(), 3u);
    EXPECT_EQ(entries.front(), L"Converter started.");
    EXPECT_EQ(entries[entries.size() - 2], L"Delete EMF files.");
    EXPECT_EQ(entries.back(), L"Converter exits.");
}

// The broadcasts go out from a thread of their own: still one for every page,
// in order, all sent before the converter exits.
TEST_F(ConverterTest, EveryPageIsAnnouncedInOrder) {
    TestJob job = MakeJob(L"announced", 40);
    EXPECT_EQ(Convert(job.jobFile), 0u);
    Settle(40);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
    for (std::uint64_t page = 1; page <= 40; ++page) expected.emplace_back(40, page);
    EXPECT_EQ(Progress(), expected);
}

// [TXT] keys of an earlier run on the same job file stay unless this run sets them.
TEST_F(ConverterTest, EarlierTextKeysStayUnlessSet) {
    for (const DWORD separate : {1u, 0u}) {
        Set(L"TXT: Separate", separate);
        TestJob job = MakeJob(L"earlier", 3);
        for (const auto& [key, value] : {std::pair<const wchar_t*, const wchar_t*>{L"Count", L"7"},
                                         {L"File0", L"old0"},
                                         {L"file1", L"old1"},
                                         {L"File5", L"old5"},
                                         {L"Note", L"kept"}})
            WritePrivateProfileStringW(L"TXT", key, value, job.jobFile.c_str());
        WritePrivateProfileStringW(nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(Convert(job.jobFile), 0u) << separate;
        EXPECT_EQ(job.Get(L"TXT", L"Count"), separate ? L"3" : L"1") << separate;
        EXPECT_EQ(job.Get(L"TXT", L"File0"), job.TextName(0)) << separate;
        EXPECT_EQ(job.Get(L"TXT", L"File1"), separate ? job.TextName(1) : L"old1") << separate;
        EXPECT_EQ(job.Get(L"TXT", L"File2"), separate ? job.TextName(2) : L"") << separate;
        EXPECT_EQ(job.Get(L"TXT", L"File5"), L"old5") << separate;
        EXPECT_EQ(job.Get(L"TXT", L"Note"), L"kept") << separate;
        EXPECT_EQ(job.Get(L"Document", L"JobID"), L"7") << separate;
    }
}

TEST_F(ConverterTest, OneFilePerJobKeepingThePages) {
    Set(L"EMF: Enabled", 1);
    TestJob job = MakeJob(L"perjob", 3);
    EXPECT_EQ(Convert(job.jobFile), 0u);
    EXPECT_EQ(job.Get(L"TXT", L"Count"), L"1");
    EXPECT_EQ(job.Get(L"TXT", L"File0"), job.TextName(0));
    EXPECT_EQ(job.Get(L"TXT", L"File1"), L"");
    EXPECT_EQ(Bytes(job.TextName(0)), AnsiBytes(PageText(0) + L"\r\n" + PageText(1) + L"\r\n" + PageText(2) + L"\r\n"));
    EXPECT_FALSE(FileExists(job.TextName(1)));
    EXPECT_EQ(job.Get(L"EMF", L"Count"), L"3");
    for (const std::wstring& page : job.pages) EXPECT_TRUE(FileExists(page));
    Settle(3);
    EXPECT_EQ(Progress().size(), 3u);
}

TEST_F(ConverterTest, EncodingsAndMarks) {
    Set(L"TXT: Separate", 1);
    const std::wstring text = PageText(0);
    struct Case {
        DWORD encoding;
        DWORD bom;
        std::string expected;
    };
    const Case cases[] = {
        {0, 1, AnsiBytes(text)},
        {0, 0, AnsiBytes(text)},
        {1, 1, "\xFF\xFE" + Utf16Bytes(text)},
        {1, 0, Utf16Bytes(text)},
        {2, 1, "\xEF\xBB\xBF" + Narrow(text)},
        {2, 0, Narrow(text)},
        {3, 1, "\xEF\xBB\xBF" + AnsiBytes(text)},
        {3, 0, AnsiBytes(text)},
    };
    // The ANSI code page cannot hold the CJK character: it becomes the default character.
    if (::GetACP() == 1252) {
        EXPECT_NE(AnsiBytes(text).find("line ? \xE9"), std::string::npos);
    }
    for (const Case& c : cases) {
        Set(L"TXT: Encoding", c.encoding);
        Set(L"TXT: Write BOM", c.bom);
        TestJob job = MakeJob(L"encoding", 1);
        EXPECT_EQ(Convert(job.jobFile), 0u);
        EXPECT_EQ(Bytes(job.TextName(0)), c.expected) << c.encoding << " " << c.bom;
    }
}

// A failed page loop keeps every page file and [EMF] as they were, and [TXT]
// names only text files that hold their pages in full.
TEST_F(ConverterTest, FailureAtTheSecondPageOfThree) {
    struct Case {
        const char* name;
        DWORD separate;
        std::function<void(TestJob&)> spoil;  // spoils page 1
        std::uint64_t code;
        const char* logged;
        std::wstring txtCount;  // [TXT] "Count" afterwards ("": none)
    };
    const Case cases[] = {
        {"one file per page, page not readable", 1,
         [](TestJob& j) { WriteFileBytes(j.pages[1], "not a metafile at all"); }, 0xF049,
         "TXT: Failed to parse the source EMF file.", L"1"},
        {"one file per page, text file cannot be created", 1,
         [](TestJob& j) { ASSERT_TRUE(::CreateDirectoryW(j.TextName(1).c_str(), nullptr)); }, 0xF050,
         "TXT: Failed to create destination file.", L"1"},
        {"one file per job, page not readable", 0,
         [](TestJob& j) { WriteFileBytes(j.pages[1], "not a metafile at all"); }, 0xF049,
         "TXT: Failed to parse source file.", L""},
    };
    for (const Case& c : cases) {
        Set(L"TXT: Separate", c.separate);
        const size_t seen = listener_->Records().size();
        TestJob job = MakeJob(L"failing", 3);
        c.spoil(job);
        const std::string before = Bytes(job.jobFile);
        std::vector<std::string> pages;
        for (const std::wstring& page : job.pages) pages.push_back(Bytes(page));
        EXPECT_EQ(Convert(job.jobFile), 1u) << c.name;
        Settle(seen + 3);
        const std::vector<Broadcast> notes = Notifications();
        ASSERT_FALSE(notes.empty()) << c.name;
        EXPECT_EQ(notes.back().wParam, c.code) << c.name;
        const std::vector<std::wstring> entries = LogEntries();
        EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                                [&](const std::wstring& e) { return e.rfind(Widen(c.logged), 0) == 0; }),
                  1)
            << c.name;
        // Page index 2 is never read: no third broadcast, no third text file.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> progress = Progress();
        ASSERT_GE(progress.size(), 2u) << c.name;
        progress.erase(progress.begin(), progress.end() - 2);
        EXPECT_EQ(progress, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 1}, {3, 2}})) << c.name;
        EXPECT_FALSE(FileExists(job.TextName(2))) << c.name;
        EXPECT_EQ(Bytes(job.TextName(0)), AnsiBytes(c.separate ? PageText(0) : PageText(0) + L"\r\n")) << c.name;

        // Every page stays, untouched, and so does [EMF].
        for (size_t i = 0; i < job.pages.size(); ++i) EXPECT_EQ(Bytes(job.pages[i]), pages[i]) << c.name << " " << i;
        EXPECT_EQ(job.Get(L"EMF", L"Count"), L"3") << c.name;
        EXPECT_EQ(job.Get(L"EMF", L"File2"), job.pages[2]) << c.name;
        EXPECT_EQ(CountEntries(L"Delete EMF files."), 0u) << c.name;
        EXPECT_EQ(CountEntries(L"EMF files kept: the page loop failed."), 1u) << c.name;

        // [TXT] lists the text files that hold their pages, nothing more.
        EXPECT_EQ(job.Get(L"TXT", L"Count"), c.txtCount) << c.name;
        EXPECT_EQ(job.Get(L"TXT", L"File0"), c.txtCount.empty() ? L"" : job.TextName(0)) << c.name;
        EXPECT_EQ(job.Get(L"TXT", L"File1"), L"") << c.name;
        DeleteLog();
    }
}

// Pages whose text files would replace a file of the job are refused at the
// first such page, as an unusable page name, before anything is written for it.
TEST_F(ConverterTest, TextNameClashesAreRefused) {
    struct Case {
        const char* name;
        DWORD separate;
        std::vector<std::wstring> names;  // page file names in the job's directory
        int refused;                      // page refused (-1: the job converts)
        std::wstring jobName = L"job.ini";
    };
    const Case cases[] = {
        {"x.e01 and x.e02, one file per page", 1, {L"clash.e01", L"clash.e02", L"other.emf"}, 1},
        {"x.e01 and x.e02, one file per job", 0, {L"clash.e01", L"clash.e02", L"other.emf"}, -1},
        {"a page named *.txt, one file per page", 1, {L"page0001.emf", L"page0002.TXT"}, 1},
        {"a page named *.txt, one file per job", 0, {L"page0001.txt", L"page0002.emf"}, 0},
        {"a text name that is a later page", 1, {L"page0001.emf", L"PAGE0001.txt"}, 0},
        // Names as the file system resolves them: trailing dots and blanks
        // dropped, short forms (listed as such below) in their long form.
        {"a later page named *.txt. (the file system drops the dot)", 1, {L"dots0001.emf", L"dots0001.txt."}, 0},
        {"the same, one file per job", 0, {L"dots0001.emf", L"dots0001.txt. "}, 0},
        {"a later page listed by its short name", 1, {L"longtextpagename.emf", L"longtextpagename.txt"}, 0},
        // The job file itself is never replaced by a page's text.
        {"page 0's text is the job file, one file per page",
         1,
         {L"named0001.emf", L"named0002.emf"},
         0,
         L"named0001.txt"},
        {"page 0's text is the job file, one file per job",
         0,
         {L"named0001.emf", L"named0002.emf"},
         0,
         L"named0001.txt"},
        {"a later page's text is the job file", 1, {L"page0001.emf", L"named0001.emf"}, 1, L"NAMED0001.txt"},
    };
    for (const Case& c : cases) {
        Set(L"TXT: Separate", c.separate);
        TestJob job = MakeJob(L"clash", static_cast<int>(c.names.size()), c.jobName);
        const std::wstring dir = job.jobFile.substr(0, job.jobFile.rfind(L'\\') + 1);
        for (size_t i = 0; i < c.names.size(); ++i) {
            const std::wstring renamed = dir + c.names[i];
            ASSERT_TRUE(::MoveFileW(job.pages[i].c_str(), renamed.c_str())) << c.name;
            job.pages[i] = renamed;
            std::wstring listed = renamed;
            if (std::string(c.name).find("short name") != std::string::npos && i > 0) {
                wchar_t shortName[MAX_PATH] = {};
                ASSERT_GT(::GetShortPathNameW(renamed.c_str(), shortName, MAX_PATH), 0u) << c.name;
                ASSERT_NE(std::wstring(shortName), renamed) << c.name << ": no short form here";
                listed = shortName;
            }
            WritePrivateProfileStringW(L"EMF", (L"File" + std::to_wstring(i)).c_str(), listed.c_str(),
                                       job.jobFile.c_str());
        }
        WritePrivateProfileStringW(nullptr, nullptr, nullptr, nullptr);
        std::vector<std::string> pages;
        for (const std::wstring& page : job.pages) pages.push_back(Bytes(page));
        const size_t seen = Notifications().size();
        const size_t progressBefore = Progress().size();
        const DWORD exitCode = Convert(job.jobFile);
        if (c.refused < 0) {
            EXPECT_EQ(exitCode, 0u) << c.name;
            std::wstring all;
            for (size_t i = 0; i < c.names.size(); ++i) all += PageText(static_cast<int>(i)) + L"\r\n";
            EXPECT_EQ(Bytes(job.TextName(0)), AnsiBytes(all)) << c.name;
            continue;
        }
        EXPECT_EQ(exitCode, 1u) << c.name;
        ASSERT_TRUE(WaitFor([&] { return Notifications().size() > seen; }, 3000)) << c.name;
        EXPECT_EQ(Notifications().back().wParam, 0xF048u) << c.name;
        // Nothing is lost: every page file as it was, the pages before the refused one converted.
        for (size_t i = 0; i < job.pages.size(); ++i) EXPECT_EQ(Bytes(job.pages[i]), pages[i]) << c.name << " " << i;
        EXPECT_EQ(job.Get(L"EMF", L"Count"), std::to_wstring(c.names.size())) << c.name;
        EXPECT_EQ(job.Get(L"TXT", L"Count"), c.refused == 0 ? L"" : std::to_wstring(c.refused)) << c.name;
        for (int i = 0; i < c.refused; ++i) EXPECT_EQ(Bytes(job.TextName(i)), AnsiBytes(PageText(i))) << c.name;
        // No progress for the refused page (broadcasts arrive in the order sent).
        EXPECT_EQ(Progress().size() - progressBefore, static_cast<size_t>(c.refused)) << c.name;
    }
}

TEST_F(ConverterTest, BadPagesEndInTheirReport) {
    Set(L"TXT: Separate", 1);
    struct Case {
        const char* name;
        std::function<void(TestJob&)> spoil;
        std::uint64_t code;
        DWORD exitCode;
        const wchar_t* logged = nullptr;  // a log entry that says why
    };
    const Case cases[] = {
        {"page name shorter than 8",
         [](TestJob& j) { WritePrivateProfileStringW(L"EMF", L"File0", L"C:\\a.em", j.jobFile.c_str()); }, 0xF048, 1},
        {"missing page name",
         [](TestJob& j) { WritePrivateProfileStringW(L"EMF", L"File0", nullptr, j.jobFile.c_str()); }, 0xF048, 1},
        {"metafile cut inside its header",
         [](TestJob& j) {
             const std::string bytes = Bytes(j.pages[0]);
             WriteFileBytes(j.pages[0], bytes.substr(0, 60));
         },
         0xF049, 1},
        {"count beyond the pages listed",
         [](TestJob& j) { WritePrivateProfileStringW(L"EMF", L"Count", L"-1", j.jobFile.c_str()); }, 0xF048, 1},
        // Only the last of a million pages is listed: the missing first one is
        // refused at once, without a look for every name in between.
        {"a count far beyond the one page listed",
         [](TestJob& j) {
             WritePrivateProfileStringW(L"EMF", L"Count", L"1000000", j.jobFile.c_str());
             WritePrivateProfileStringW(L"EMF", L"File0", nullptr, j.jobFile.c_str());
             WritePrivateProfileStringW(L"EMF", L"File999999", j.pages[0].c_str(), j.jobFile.c_str());
         },
         0xF048, 1, L"[EMF] lists 1 page file for a count of 1000000."},
    };
    for (const Case& c : cases) {
        TestJob job = MakeJob(L"bad", 1);
        c.spoil(job);
        WritePrivateProfileStringW(nullptr, nullptr, nullptr, nullptr);
        const size_t seen = Notifications().size();
        EXPECT_EQ(Convert(job.jobFile), c.exitCode) << c.name;
        ASSERT_TRUE(WaitFor([&] { return Notifications().size() > seen; }, 3000)) << c.name;
        EXPECT_EQ(Notifications().back().wParam, c.code) << c.name;
        EXPECT_EQ(job.Get(L"Device", L"DeviceName"), L"TALVERIN") << c.name;
        if (c.logged) {
            EXPECT_EQ(CountEntries(c.logged), 1u) << c.name;
        }
    }

    // Broken text records are cut at their record's end; the page converts.
    TestJob job = MakeJob(L"broken", 1);
    RawEmf emf;
    emf.Add(ExtTextOutRecord(true, 0, 0, 100, 100, 0, u"cut here", 4000))
        .Add(SmallTextOutRecord(100, 300, true, u"ok"));
    ASSERT_TRUE(emf.Write(job.pages[0]));
    EXPECT_EQ(Convert(job.jobFile), 0u);
    const std::string text = Bytes(job.TextName(0));
    EXPECT_EQ(text.substr(0, 8), "cut here");
    EXPECT_EQ(text.substr(text.size() - 4), "\r\nok");
}

TEST_F(ConverterTest, ExistingTextFileIsReplacedAndBlanksNeedNoQuotes) {
    Set(L"TXT: Separate", 1);
    TestJob job = MakeJob(L"with blanks", 1, L"my job.ini");
    WriteFileBytes(job.TextName(0), std::string(5000, 'x'));
    EXPECT_EQ(Convert(job.jobFile), 0u);
    EXPECT_EQ(Bytes(job.TextName(0)), AnsiBytes(PageText(0)));
}

TEST_F(ConverterTest, TextOffAndPagesNotKept) {
    Set(L"TXT: Enabled", 0);
    TestJob job = MakeJob(L"textoff", 2);
    EXPECT_EQ(Convert(job.jobFile), 0u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(FileExists(job.pages[i]));
        EXPECT_FALSE(FileExists(job.TextName(i)));
    }
    EXPECT_EQ(job.Get(L"EMF", L"Count"), L"");
    EXPECT_EQ(job.Get(L"TXT", L"Count"), L"");
    EXPECT_EQ(job.Get(L"Document", L"JobID"), L"7");
}

// A job longer than the key list of a fixed buffer holds: every page goes.
TEST_F(ConverterTest, ThousandsOfPagesAreAllDeleted) {
    Set(L"TXT: Enabled", 0);
    const std::wstring jobFile = FreshJobDirectory(L"many pages") + L"\\job.ini";
    const std::vector<std::wstring> pages = WriteManyPageJob(jobFile, 4000);
    EXPECT_EQ(Convert(jobFile), 0u);
    const size_t left = static_cast<size_t>(std::count_if(pages.begin(), pages.end(), FileExists));
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(JobString(jobFile, L"EMF", L"Count"), L"");
    EXPECT_EQ(JobString(jobFile, L"Device", L"DeviceName"), L"TALVERIN");
}

// 10-point Courier New as the converter's fixed-pitch measuring font is made.
tlvr::UniqueGdiObject FixedPitchFont(HDC dc) {
    LOGFONTW lf{};
    lf.lfHeight = -::MulDiv(10, ::GetDeviceCaps(dc, LOGPIXELSX), 72);
    lf.lfWeight = FW_NORMAL;
    lf.lfPitchAndFamily = FIXED_PITCH | FF_MODERN;
    wcscpy(lf.lfFaceName, L"Courier New");
    return tlvr::UniqueGdiObject(::CreateFontIndirectW(&lf));
}

// Gaps within what the printer's largest page holds in pixels (A4 at 600 dpi:
// 7,016) come out in full: here 2,062 lines down and 1,200 columns across.
TEST_F(ConverterTest, LongGapsComeOutWhole) {
    Set(L"TXT: Separate", 1);
    Set(L"TXT: Keep formatting", 1);
    tlvr::UniqueDc printer(::CreateDCW(L"WINSPOOL", L"TALVERIN", nullptr, nullptr));
    ASSERT_TRUE(printer);
    // The page is drawn in the measuring font itself, so that its space and
    // the fixed space are one and the same, measured as the converter does.
    tlvr::UniqueDc measuring(::CreateCompatibleDC(printer.get()));
    tlvr::UniqueGdiObject font = FixedPitchFont(measuring.get());
    SIZE space{};
    {
        tlvr::ScopedSelect select(measuring.get(), font.get());
        ASSERT_TRUE(::GetTextExtentPoint32W(measuring.get(), L" ", 1, &space));
    }
    ASSERT_GT(space.cx, 0);
    ASSERT_GT(space.cy, 0);
    TestJob job = MakeJob(L"long gaps", 1);
    {
        // The frame is the whole page, so that playing it scales nothing.
        const RECT frame{0, 0, ::GetDeviceCaps(printer.get(), HORZSIZE) * 100,
                         ::GetDeviceCaps(printer.get(), VERTSIZE) * 100};
        HDC dc = ::CreateEnhMetaFileW(printer.get(), job.pages[0].c_str(), &frame, nullptr);
        ASSERT_TRUE(dc);
        tlvr::UniqueGdiObject pageFont = FixedPitchFont(dc);
        {
            tlvr::ScopedSelect select(dc, pageFont.get());
            EXPECT_TRUE(::ExtTextOutW(dc, 0, 0, 0, nullptr, L"top", 3, nullptr));
            EXPECT_TRUE(::ExtTextOutW(dc, 1200 * space.cx, 2062 * space.cy, 0, nullptr, L"far", 3, nullptr));
        }
        ASSERT_TRUE(tlvr::UniqueEnhMetaFile(::CloseEnhMetaFile(dc)));
    }
    EXPECT_EQ(Convert(job.jobFile), 0u);
    std::string expected = "top";
    for (int i = 0; i < 2062; ++i) expected += "\r\n";
    expected += std::string(1200, ' ') + "far";
    const std::string text = Bytes(job.TextName(0));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2062);
    EXPECT_EQ(std::count(text.begin(), text.end(), ' '), 1200);
    EXPECT_TRUE(text == expected);
}

TEST_F(ConverterTest, JobFromTheProducerConverts) {
    Set(L"TXT: Separate", 0);
    Set(L"TXT: Encoding", 2);
    const std::wstring dir = FreshJobDirectory(L"produced");
    const std::wstring input = ScratchDir() + L"produced.txt";
    WriteFileBytes(input,
                   "Dear reader,\n\nthis is page one.\f\xC3\x9C"
                   "ber page two\n");
    ASSERT_EQ(harness::Run(Quoted(BinPath(L"vpsubmit.exe")) + L" --glyphs --no-signal --dir " + Quoted(dir) + L" " +
                           Quoted(input)),
              0u);
    ResetSettings();  // the producer's job value is not needed here
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Message Mode", 1);
    SetDword(HKEY_CURRENT_USER, kKey, L"TXT: Enabled", 1);
    SetDword(HKEY_CURRENT_USER, kKey, L"TXT: Keep formatting", 0);
    SetDword(HKEY_CURRENT_USER, kKey, L"TXT: Encoding", 2);
    const std::wstring jobFile = dir + L"\\job_1.ini";
    EXPECT_EQ(Convert(jobFile), 0u);
    EXPECT_EQ(Bytes(dir + L"\\job_1_p0001.txt"),
              "Dear reader,\r\nthis is page one.\r\n\xC3\x9C"
              "ber page two\r\n");
}

TEST_F(ConverterTest, PagesOutsideTheJobFolderAreNeitherReadNorDeleted) {
    struct Case {
        DWORD txtEnabled;
        DWORD exitCode;
        std::uint64_t code;  // 0: nothing reported
    };
    const Case cases[] = {{1, 1, 0xF048}, {0, 0, 0}};
    for (const Case& c : cases) {
        Set(L"TXT: Enabled", c.txtEnabled);
        Set(L"EMF: Enabled", 0);
        // Another user's page and document, and a job file elsewhere that lists them.
        const std::wstring victim = FreshJobDirectory(L"victim");
        const std::wstring page = victim + L"\\thesis.emf";
        ASSERT_TRUE(RecordPage(page, L"Courier New", 10, {{300, 300, L"my thesis"}}));
        WriteFileBytes(victim + L"\\thesis.doc", "chapter 1");
        TestJob job = MakeJob(L"planted", 1);
        WritePrivateProfileStringW(L"EMF", L"Count", L"4", job.jobFile.c_str());
        WritePrivateProfileStringW(L"EMF", L"File0", page.c_str(), job.jobFile.c_str());
        const std::wstring up = job.jobFile.substr(0, job.jobFile.rfind(L'\\')) + L"\\..\\victim\\thesis.doc";
        WritePrivateProfileStringW(L"EMF", L"File1", up.c_str(), job.jobFile.c_str());
        WritePrivateProfileStringW(L"EMF", L"File2", job.pages[0].c_str(), job.jobFile.c_str());
        // The job file itself, listed as a page: it lies beside itself.
        WritePrivateProfileStringW(L"EMF", L"File3", job.jobFile.c_str(), job.jobFile.c_str());
        WritePrivateProfileStringW(nullptr, nullptr, nullptr, nullptr);
        const size_t before = Notifications().size();
        EXPECT_EQ(Convert(job.jobFile), c.exitCode) << c.txtEnabled;
        if (c.code) Settle(before + 1);
        const std::vector<Broadcast> reports = Notifications();
        ASSERT_EQ(reports.size(), before + (c.code ? 1 : 0)) << c.txtEnabled;
        if (c.code) {
            EXPECT_EQ(reports.back().wParam, c.code);
        }
        EXPECT_TRUE(FileExists(page)) << c.txtEnabled;
        EXPECT_FALSE(FileExists(victim + L"\\thesis.txt")) << c.txtEnabled;
        EXPECT_EQ(Bytes(victim + L"\\thesis.doc"), "chapter 1") << c.txtEnabled;
        // The job's own page, beside its job file, goes as usual; after a
        // failed page loop it stays with [EMF], as every page of such a job.
        const bool loopFailed = c.exitCode != 0;
        EXPECT_EQ(FileExists(job.pages[0]), loopFailed) << c.txtEnabled;
        EXPECT_EQ(job.Get(L"EMF", L"Count"), loopFailed ? L"4" : L"") << c.txtEnabled;
        EXPECT_EQ(job.Get(L"Device", L"DeviceName"), L"TALVERIN") << c.txtEnabled;
    }
}

// A page whose header claims fewer bytes than its file holds is read as its
// records go, up to its EOF record: its whole text is written before the
// page is deleted.
TEST_F(ConverterTest, AHeaderClaimingTooFewBytesLosesNoRecord) {
    Set(L"TXT: Separate", 1);
    for (const std::uint32_t claimed : {88u, 200u, 0u}) {
        TestJob job = MakeJob(L"claims", 1);
        RawEmf emf;
        emf.Add(ExtTextOutRecord(true, 0, 0, 100, 100, 0, u"first"))
            .Add(ExtTextOutRecord(true, 0, 0, 100, 300, 0, u"second"))
            .Add(ExtTextOutRecord(true, 0, 0, 100, 500, 0, u"third"));
        ASSERT_TRUE(emf.Write(job.pages[0]));
        std::string bytes = Bytes(job.pages[0]);
        const std::uint32_t size = claimed ? claimed : static_cast<std::uint32_t>(bytes.size() - 4);
        bytes.replace(48, 4, reinterpret_cast<const char*>(&size), 4);  // nBytes
        WriteFileBytes(job.pages[0], bytes);
        EXPECT_EQ(Convert(job.jobFile), 0u) << claimed;
        EXPECT_EQ(Bytes(job.TextName(0)), "first\r\nsecond\r\nthird") << claimed;
    }
}

// Fonts of two faces with glyph indices of their own, made, used for a glyph
// run and deleted one after another in one entry of the object table: the
// platform hands a deleted font's handle value out again after some hundreds
// of such cycles, and every run must still be read through its own font.
TEST_F(ConverterTest, GlyphRunsReadThroughTheirOwnFontWhereHandleValuesComeBack) {
    Set(L"TXT: Separate", 1);
    Set(L"TXT: Encoding", 2);
    // The glyphs of a text in a face, each the glyph of no lower code unit
    // (so that the glyphs give the text back).
    auto glyphsOf = [](const wchar_t* face, const std::u16string& text, std::u16string& glyphs) {
        tlvr::UniqueDc dc(::CreateCompatibleDC(nullptr));
        LOGFONTW lf{};
        lf.lfHeight = -100;
        lf.lfWeight = FW_NORMAL;
        wcsncpy(lf.lfFaceName, face, LF_FACESIZE - 1);
        tlvr::UniqueGdiObject font(::CreateFontIndirectW(&lf));
        tlvr::ScopedSelect select(dc.get(), font.get());
        std::vector<wchar_t> all(65536);
        for (size_t c = 0; c < all.size(); ++c) all[c] = static_cast<wchar_t>(c);
        std::vector<WORD> table(all.size());
        if (::GetGlyphIndicesW(dc.get(), all.data(), static_cast<int>(all.size()), table.data(), 0) == GDI_ERROR)
            return false;
        glyphs.clear();
        for (const char16_t c : text) {
            if (std::find(table.begin(), table.end(), table[c]) - table.begin() != c) return false;
            glyphs.push_back(static_cast<char16_t>(table[c]));
        }
        return true;
    };
    // Two faces that number the letters of one of these texts differently.
    const wchar_t* faces[] = {L"Tahoma",           L"DejaVu Sans", L"DejaVu Serif",
                              L"DejaVu Sans Mono", L"Courier New", L"Arial"};
    std::u16string text, glyphs[2], faceNames[2];
    for (const std::u16string candidate : {u"\u01CD\u01CF\u01D1\u01D3", u"\u0150\u0171\u0162\u0111", u"ABCDxyz"}) {
        int found = 0;
        for (const wchar_t* face : faces) {
            std::u16string g;
            if (found == 2 || !glyphsOf(face, candidate, g) || (found == 1 && g == glyphs[0])) continue;
            glyphs[found] = g;
            faceNames[found++] = std::u16string(face, face + wcslen(face));
        }
        if (found == 2) {
            text = candidate;
            break;
        }
    }
    ASSERT_FALSE(text.empty()) << "no two faces here number these letters differently";

    TestJob job = MakeJob(L"handles", 1);
    std::vector<std::vector<std::uint8_t>> records;
    std::string expected;
    for (int i = 0; i < 600; ++i) {
        records.push_back(hostile::Font(1, -100, faceNames[i < 300 ? 0 : 1]));
        records.push_back(hostile::Record(EMR_SELECTOBJECT, {1}));
        records.push_back(hostile::Glyphs(100 + 10 * i, glyphs[i < 300 ? 0 : 1]));
        records.push_back(hostile::Record(EMR_SELECTOBJECT, {0x80000000u | SYSTEM_FONT}));
        records.push_back(hostile::Record(EMR_DELETEOBJECT, {1}));
        expected += (i ? "\r\n" : "") + harness::Narrow(std::wstring(text.begin(), text.end()));
    }
    ASSERT_TRUE(hostile::Emf(records, 2).Write(job.pages[0]));
    EXPECT_EQ(Convert(job.jobFile), 0u);
    const std::string written = Bytes(job.TextName(0));
    EXPECT_TRUE(written == expected)
        << "first difference at byte "
        << std::mismatch(written.begin(), written.end(), expected.begin(), expected.end()).first - written.begin();
}

// The converter reads the job file in one piece by the rules of the
// platform's profile functions: every value, number and page list as they
// give it, for files written every way a job file can be.
TEST_F(ConverterTest, JobFileIsReadAsTheProfileFunctionsReadIt) {
    const std::string files[] = {
        "[Device]\r\nDeviceName=TALVERIN\r\n[EMF]\r\nCount=3\r\nFile0=C:\\j\\a.emf\r\n",
        " [ EMF ] \r\n\t Count \t=\t 3 x \r\n  file1  =  b  \r\n",
        "[emf]\r\ncOUNT=3\r\nFILE0=x\r\n",
        "\xEF\xBB\xBF[Dev\xC4\xB0"
        "ce]\r\nDeviceName=TALVERIN\r\n[A]\r\n\xE2\x84\xAA=kelvin\r\n",
        "\xEF\xBB\xBF[Dev\xC4\xB1"
        "ce]\r\nDeviceName=dotless\r\n[EMF]\r\nFi\xC5\xBF"
        "e0=long s\r\n",
        "[EMF]\r\nA=1\r\n[Other]\r\n[EMF]\r\nCount=3\r\n",
        "[EMF]\r\nCount=1\r\ncount=2\r\nFile0\r\nFile0=later\r\n",
        "[EMF]\r\n[broken\r\nCount=3\r\n[EMF] x ]\r\nCount=4\r\n",
        "Count=3\r\n[EMF]\r\n",
        "[EMF]\rCount=3\r[TXT]\rCount=1",
        "[EMF]\nFile0=\"x y\"\nFile1='x'\nFile2=\"x'\nFile3=\"\nFile4=\"abc\"\nFile5=abcdef\nFile02=no\n",
        std::string("[EMF]\r\nFile0=ab\0cd\r\nCount=7\0 9\r\n", 29),
        "[EMF]\r\nCount=0x1F\r\n[TXT]\r\nCount=0X1F\r\n[A]\r\nk=0o17\r\n",
        "[EMF]\r\nCount=-1\r\n[TXT]\r\nCount=12abc\r\n[A]\r\nk=4294967297\r\n",
        "[EMF]\r\nCount=\"12\"\r\n[TXT]\r\nCount=" + std::string(29, '0') + "7\r\n[A]\r\nk=0b101\r\n",
        Utf16FileBytes(L"[EMF]\r\nCount=2\r\nFile0=C:\\j\\\u4E2D.emf\r\nFile1=b\r\n", true),
        Utf16FileBytes(L"[Device]\r\nDeviceName=TALVERIN\r\n[EMF]\r\nCount=1\r\n", false),
    };
    const std::pair<const wchar_t*, const wchar_t*> keys[] = {
        {L"Device", L"DeviceName"}, {L"EMF", L"Count"}, {L"TXT", L"Count"}, {L"A", L"k"},
        {L"EMF] x", L"Count"},      {L"EMF", L"File0"}, {L"EMF", L"File1"}, {L"EMF", L"File2"},
        {L"EMF", L"File3"},         {L"EMF", L"File4"}, {L"EMF", L"File5"},
    };
    const std::wstring dir = FreshJobDirectory(L"profiles");
    int n = 0;
    for (const std::string& file : files) {
        const std::wstring path = dir + L"\\profile" + std::to_wstring(n++) + L".ini";
        WriteFileBytes(path, file);
        const tlvr::JobProfile profile(file, tlvr::PlatformProfileCodec());
        const std::map<std::uint32_t, std::u16string> pages = profile.FileKeys(u"EMF");
        for (const auto& [section, key] : keys) {
            const std::u16string s = tlvr::U16(section), k = tlvr::U16(key);
            for (const DWORD capacity : {260u, 5u, 4u}) {
                wchar_t value[260] = {};
                const DWORD length = ::GetPrivateProfileStringW(section, key, L"", value, capacity, path.c_str());
                EXPECT_EQ(profile.String(s, k, capacity), tlvr::U16(value, length))
                    << "file " << n - 1 << " [" << Narrow(section) << "] " << Narrow(key) << ", capacity " << capacity;
            }
            EXPECT_EQ(profile.Number(s, k), ::GetPrivateProfileIntW(section, key, 0, path.c_str()))
                << "file " << n - 1 << " [" << Narrow(section) << "] " << Narrow(key);
            if (std::wstring(section) == L"EMF" && std::wstring(key).rfind(L"File", 0) == 0) {
                const auto listed = pages.find(static_cast<std::uint32_t>(std::stoul(std::wstring(key).substr(4))));
                EXPECT_EQ(listed == pages.end() ? std::u16string() : listed->second, profile.String(s, k))
                    << "file " << n - 1 << " " << Narrow(key);
            }
        }
    }
}

// The converter ended at every step around its last writes that leaves
// something on disk (each text file made, written, flushed and closed, the
// job file's copy made, written, flushed, closed and moved over it, the
// pages deleted): the job file is always whole, as it was or as the run
// leaves it, and a second run gives the job's full text.
TEST_F(ConverterTest, EndedAtAnyStepItLeavesTheJobFileWholeAndASecondRunFinishes) {
    Set(L"EMF: Enabled", 0);
    std::vector<std::string> moments;
    for (const DWORD separate : {1u, 0u}) {
        Set(L"TXT: Separate", separate);
        TestJob job = MakeJob(L"stopped", 2);
        // A section and a key the converter does not own, kept as they are.
        WritePrivateProfileStringW(L"Other", L"Kept", L"as it was", job.jobFile.c_str());
        WritePrivateProfileStringW(L"TXT", L"Note", L"earlier", job.jobFile.c_str());
        WritePrivateProfileStringW(nullptr, nullptr, nullptr, nullptr);
        const std::wstring dir = job.jobFile.substr(0, job.jobFile.rfind(L'\\'));
        const std::string before = Bytes(job.jobFile);
        std::vector<std::string> pages;
        for (const std::wstring& page : job.pages) pages.push_back(Bytes(page));
        auto restore = [&] {
            FreshJobDirectory(L"stopped");
            WriteFileBytes(job.jobFile, before);
            for (size_t i = 0; i < pages.size(); ++i) WriteFileBytes(job.pages[i], pages[i]);
        };
        auto stopAt = [&](int step) {
            return StartProcess(Quoted(BinPath(L"win_tests.exe")) + L" --convert-stopping " + std::to_wstring(step) +
                                L" " + Quoted(job.jobFile));
        };
        // The whole run first: its steps, and the files it leaves.
        tlvr::ProcessHandles whole = stopAt(0);
        ASSERT_EQ(WaitExit(whole, 60000), 0u);
        const int steps = std::stoi(Bytes(job.jobFile + L".steps"));
        const std::string after = Bytes(job.jobFile);
        ASSERT_NE(after.find("Kept=as it was"), std::string::npos);
        ASSERT_NE(after.find("Note=earlier"), std::string::npos);
        const std::string text = Bytes(job.TextName(0));
        ASSERT_FALSE(text.empty());
        ASSERT_GE(steps, 10);
        for (int step = 1; step <= steps; ++step) {
            restore();
            tlvr::ProcessHandles run = stopAt(step);
            const std::wstring marker = job.jobFile + L".stopped";
            ASSERT_TRUE(WaitFor([&] { return FileExists(marker); }, 30000)) << step;
            ::TerminateProcess(run.process.get(), 1);
            (void)WaitExit(run, 10000);
            const std::string moment = std::to_string(separate) + ":" + std::to_string(step) + " " + Bytes(marker);
            const std::string now = Bytes(job.jobFile);
            EXPECT_TRUE(now == before || now == after) << moment << ": a job file of " << now.size() << " bytes";
            moments.push_back(moment + (now == before ? " (old)" : now == after ? " (new)" : " (CUT)"));
            ::DeleteFileW(marker.c_str());
            // The second run (in this process, the converter's own code): the
            // job's text whole, listed, the job file as a whole run leaves
            // it, no copy of it left behind.
            EXPECT_EQ(converter_run::ConvertHere(job.jobFile), 0) << moment;
            EXPECT_TRUE(Bytes(job.jobFile) == after) << moment;
            EXPECT_EQ(Bytes(job.TextName(0)), text) << moment;
            if (separate) {
                EXPECT_EQ(Bytes(job.TextName(1)), AnsiBytes(PageText(1))) << moment;
            }
            EXPECT_FALSE(FileExists(job.jobFile + L".tmp")) << moment;
        }
    }
    std::printf("ended after each of %zu steps:", moments.size());
    for (const std::string& moment : moments) std::printf(" [%s]", moment.c_str());
    std::printf("\n");
    EXPECT_GE(moments.size(), 20u);
}

// Another program has the job file open for a moment as the converter ends
// (a progress indicator reading it): the converter waits for it and replaces
// the file once it lets go. Held beyond the converter's wait, the job file
// stays as it was (never written in place), the job fails and keeps its pages.
TEST_F(ConverterTest, AJobFileHeldOpenIsReplacedOnceLetGoAndNeverWrittenInPlace) {
    Set(L"TXT: Separate", 1);
    for (const bool released : {true, false}) {
        TestJob job = MakeJob(L"held", 2);
        const std::string before = Bytes(job.jobFile);
        tlvr::UniqueFile held(::CreateFileW(job.jobFile.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(held);
        tlvr::ProcessHandles run = StartProcess(Quoted(converter_run::ConverterUnderTest()) + L" " + job.jobFile);
        // The converter's copy is there: it waits to move it over the job file.
        ASSERT_TRUE(WaitFor([&] { return FileExists(job.jobFile + L".tmp"); }, 30000)) << released;
        if (released) held.reset();
        EXPECT_EQ(WaitExit(run, 30000), released ? 0u : 1u) << released;
        held.reset();
        EXPECT_FALSE(FileExists(job.jobFile + L".tmp")) << released;
        if (released) {
            EXPECT_EQ(job.Get(L"TXT", L"Count"), L"2");
            EXPECT_EQ(job.Get(L"EMF", L"Count"), L"");
            EXPECT_FALSE(FileExists(job.pages[0]));
        } else {
            EXPECT_EQ(Bytes(job.jobFile), before);
            for (const std::wstring& page : job.pages) EXPECT_TRUE(FileExists(page));
            EXPECT_EQ(CountEntries(L"EMF files kept: the job file could not be written."), 1u);
        }
        DeleteLog();
    }
}

}  // namespace
