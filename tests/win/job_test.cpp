// Jobs from the job producer (vpsubmit.exe) to the agent's pickup.
#include "harness/agent.h"
#include "harness/emf.h"
#include "harness/events.h"
#include "harness/files.h"
#include "harness/log.h"
#include "harness/processes.h"
#include "harness/registry.h"
#include "harness/watchers.h"
#include "job_stores.h"
#include "job_trust.h"
#include "report.h"
#include "spooler.h"
#include "wide.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <map>
#include <vector>

using namespace harness;

namespace {

// The settings key under HKLM. The old place keeps job values here named by user, "Shared",
// "SYSTEM" or "Print Job".
const std::wstring kKey = L"Software\\TALVERIN";
// A per-program version setting under HKCU; LegacyModeReadsPrintJob sets it to nt40, so SetUp and
// TearDown delete it to keep every other test out of legacy mode.
const std::wstring kWineVersionKey = L"Software\\Wine\\AppDefaults\\vpagent.exe";

std::wstring PrintEventName() { return UserPrintEventName(); }

// Gives the producer's exit code. The tests expect 0 for a stored job, 1 for refused input or an
// event no agent waits on, and 2 for an unknown --to target.
DWORD Submit(const std::wstring& args) { return Run(Quoted(BinPath(L"vpsubmit.exe")) + L" " + args); }

// Writes the bytes exactly as given, so each test picks the encoding and any byte-order mark of
// its input.
std::wstring WriteInput(const std::wstring& name, const std::string& utf8) {
    const std::wstring path = ScratchDir() + name;
    WriteFileBytes(path, utf8);
    return path;
}

std::wstring JobIdLine(int id) { return L"Print job info successfully retrieved. JobID=" + std::to_wstring(id); }

class JobTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every job ends at its preprocessor: these tests look at the pickup alone.
        jobs_ = EndJobsAtPreprocessor(L"jobs");
        DeleteTree(HKEY_CURRENT_USER, kWineVersionKey);
    }
    // Stops the agent before the preprocessor ending is undone, so it is no longer running once
    // that happens.
    void TearDown() override {
        StopAgent();
        DeleteTree(HKEY_CURRENT_USER, kWineVersionKey);
        EndJobsAtPreprocessorUndo();
    }
    // The agent counts as ready once its named event exists. Legacy mode waits on another name, so
    // the caller may pass one.
    void StartAgent(const std::wstring& readyEvent = PrintEventName()) {
        agent_ = StartProcess(Quoted(BinPath(L"vpagent.exe")));
        ASSERT_TRUE(agent_.process);
        ASSERT_TRUE(WaitFor([&] { return EventExists(readyEvent); }, 15000));
    }
    // Asks the agent to quit through the producer's --kill and expects it gone with exit code 0.
    // Without an agent it does nothing, so TearDown may always call it.
    void StopAgent() {
        if (!agent_.process) return;
        EXPECT_EQ(Submit(L"--kill"), 0u);
        EXPECT_EQ(WaitExit(agent_, 15000), 0u);
        agent_ = {};
    }
    std::wstring JobFile(int id) const { return jobs_ + L"\\job_" + std::to_wstring(id) + L".ini"; }

    std::wstring jobs_;
    tlvr::ProcessHandles agent_;
};

// The first input mixes CRLF and LF line ends, a blank line that gives no run, UTF-8 ü and €, and
// a form feed that starts a second page. The second input is UTF-16 with its mark, so the job has
// three pages.
TEST_F(JobTest, ProducerWritesPagesAndACompleteJobFile) {
    const std::wstring first = WriteInput(L"first.txt",
                                          "Hello world\r\n  indented line\n\nG\xC3\xBCnter's \xE2\x82\xAC\f"
                                          "second page\n");
    // The explicit length 12 (six two-byte characters) keeps the string past its embedded zero
    // bytes.
    const std::wstring second = WriteInput(L"second.txt", "\xFF\xFE" + std::string("U\0T\0F\0-\0"
                                                                                   "1\0"
                                                                                   "6\0",
                                                                                   12));
    ASSERT_EQ(Submit(L"--no-signal --dir " + Quoted(jobs_) + L" " + Quoted(first) + L" " + Quoted(second)), 0u);

    const std::wstring job = JobFile(1);
    EXPECT_EQ(JobString(job, L"Device", L"DeviceName"), L"TALVERIN");
    EXPECT_EQ(JobString(job, L"Document", L"JobID"), L"1");
    ASSERT_EQ(JobString(job, L"EMF", L"Count"), L"3");
    const std::vector<std::vector<std::wstring>> expected = {
        {L"Hello world", L"  indented line", L"G\u00FCnter's \u20AC"}, {L"second page"}, {L"UTF-16"}};
    for (int i = 0; i < 3; ++i) {
        const std::wstring page = JobString(job, L"EMF", (L"File" + std::to_wstring(i)).c_str());
        // Page files are numbered from 1 in four digits while the File keys count from 0: File0
        // names job_1_p0001.emf.
        EXPECT_EQ(page, jobs_ + L"\\job_1_p000" + std::to_wstring(i + 1) + L".emf");
        EXPECT_EQ(EmfTextRuns(page), expected[i]) << i;
    }
    // A value of its own in the user's jobs key names the job file; no event was set.
    EXPECT_EQ(StoredJobs(UserJobKey()), std::vector<std::wstring>{job});

    // The next job takes the next number.
    ASSERT_EQ(Submit(L"--no-signal --to shared --dir " + Quoted(jobs_) + L" " + Quoted(first)), 0u);
    // The second job goes to the shared key yet takes JobID 2, so the numbers run across keys.
    EXPECT_EQ(JobString(JobFile(2), L"Document", L"JobID"), L"2");
    EXPECT_EQ(StoredJobs(SharedJobKey()), std::vector<std::wstring>{JobFile(2)});
}

TEST_F(JobTest, ProducerContinuesLongTextOnNewPagesAndDrawsGlyphIndices) {
    std::string text;
    for (int i = 1; i <= 150; ++i) text += "line " + std::to_string(i) + "\n";
    const std::wstring input = WriteInput(L"long.txt", text);
    ASSERT_EQ(Submit(L"--no-signal --glyphs --dir " + Quoted(jobs_) + L" " + Quoted(input)), 0u);
    const int count = std::stoi(JobString(JobFile(1), L"EMF", L"Count"));
    // 150 lines do not fit on one page.
    EXPECT_GE(count, 2);
    int runs = 0;
    for (int i = 0; i < count; ++i) {
        int glyphRuns = 0;
        const std::vector<std::wstring> page =
            EmfTextRuns(JobString(JobFile(1), L"EMF", (L"File" + std::to_wstring(i)).c_str()), &glyphRuns);
        // Every run on every page is a glyph-index run, not just some of them.
        EXPECT_EQ(glyphRuns, static_cast<int>(page.size()));
        for (const std::wstring& run : page) {
            ++runs;
            // Glyph indices are not the characters: "line" does not appear as text.
            EXPECT_EQ(run.find(L"line"), std::wstring::npos);
        }
    }
    // One run per input line, counted over all pages.
    EXPECT_EQ(runs, 150);
}

TEST_F(JobTest, ProducerRefusesBadInputAndLeavesNothing) {
    // An unknown --to target gives 2 and a missing input file gives 1.
    EXPECT_EQ(Submit(L"--to nobody"), 2u);
    EXPECT_EQ(Submit(L"--dir " + Quoted(jobs_) + L" C:\\no\\such\\file.txt"), 1u);
    const std::wstring input = WriteInput(L"one.txt", "one\n");
    // No agent is running: the event cannot be set, so the job is withdrawn.
    EXPECT_EQ(Submit(L"--dir " + Quoted(jobs_) + L" " + Quoted(input)), 1u);
    EXPECT_EQ(Submit(L"--emf --dir " + Quoted(jobs_) + L" " + Quoted(input)), 1u);  // not an EMF
    // None of the refusals left a value in the jobs key or in the old place, nor any job_ file in
    // the folder.
    EXPECT_TRUE(StoredJobs(UserJobKey()).empty());
    EXPECT_FALSE(ValueExists(HKEY_LOCAL_MACHINE, kKey, CurrentUserName()));
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW((jobs_ + L"\\job_*").c_str(), &data);
    EXPECT_EQ(find, INVALID_HANDLE_VALUE);
    if (find != INVALID_HANDLE_VALUE) ::FindClose(find);
}

// Where a case's job must disappear from: with oldValue set, that value in key; otherwise every
// value of key.
struct PickupCase {
    const wchar_t* name;
    const wchar_t* submitArgs;
    std::wstring key;         // where the job was stored
    const wchar_t* oldValue;  // the old place's value, or nullptr for a value of its own in the jobs key
};

// Every store is taken from: the user's and the shared jobs key, and the old
// place's values for printer sides that know only those.
TEST_F(JobTest, AgentTakesTheJobFromEveryStoreAndRemovesItsValue) {
    const std::wstring user = CurrentUserName();
    // Job ids follow the order of the cases, 1 to 5, since each submission takes the next number.
    const PickupCase cases[] = {
        {L"user job", L"", UserJobKey(), nullptr},
        {L"shared job", L"--to shared", SharedJobKey(), nullptr},
        {L"user job, old place", L"--old-place", kKey, user.c_str()},
        {L"shared job, old place", L"--to shared --old-place", kKey, L"Shared"},
        {L"user job from SYSTEM", L"--to system", kKey, L"SYSTEM"},
    };
    StartAgent();
    const std::wstring input = WriteInput(L"pickup.txt", "pick me up\n");
    int id = 0;
    for (const PickupCase& c : cases) {
        ++id;
        ASSERT_EQ(Submit(std::wstring(c.submitArgs) + L" --dir " + Quoted(jobs_) + L" " + Quoted(input)), 0u) << c.name;
        ASSERT_TRUE(WaitForLogEntry(JobIdLine(id))) << c.name;
        // An old-place case waits for its named value to go; the others wait for the whole key to
        // empty.
        if (c.oldValue)
            EXPECT_TRUE(WaitFor([&] { return !ValueExists(HKEY_LOCAL_MACHINE, c.key, c.oldValue); }, 5000)) << c.name;
        else EXPECT_TRUE(WaitFor([&] { return StoredJobs(c.key).empty(); }, 5000)) << c.name;
        EXPECT_TRUE(FileExists(JobFile(id))) << c.name;
    }
    // No case made the agent fail to read a job.
    EXPECT_EQ(CountEntries(L"Failed to get print job info."), 0u);
}

TEST_F(JobTest, LegacyModeReadsPrintJob) {
    SetString(HKEY_CURRENT_USER, kWineVersionKey, L"Version", L"nt40");
    // In legacy mode the agent's ready event has another name, and the shared job is announced on
    // the shared event name without the Global prefix.
    StartAgent(L"TALVERIN_printevent");
    const std::wstring input = WriteInput(L"pickup.txt", "x\n");
    // A shared job reads "Print Job" too in legacy mode.
    ASSERT_EQ(Submit(L"--to legacy --no-signal --dir " + Quoted(jobs_) + L" " + Quoted(input)), 0u);
    ASSERT_TRUE(SetNamedEvent(L"TALVERIN_shared_printing_event"));
    ASSERT_TRUE(WaitForLogEntry(JobIdLine(1)));
    // The legacy job's value is named "Print Job" and is gone once the job is taken.
    EXPECT_FALSE(ValueExists(HKEY_LOCAL_MACHINE, kKey, L"Print Job"));
}

TEST_F(JobTest, JobValueTooLongCountsAsMissing) {
    StartAgent();
    Listener listener;
    // A value of 260 characters is reported as a missing job (F005 with ERROR_FILE_NOT_FOUND) and
    // is left in place.
    SetString(HKEY_LOCAL_MACHINE, kKey, CurrentUserName(), std::wstring(260, L'x'));
    ASSERT_TRUE(SetNamedEvent(PrintEventName()));
    ASSERT_TRUE(listener.WaitForRecords(1));
    EXPECT_EQ(listener.Records()[0].wParam, 0xF005u);
    EXPECT_EQ(listener.Records()[0].lParam, static_cast<std::uint64_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(ValueExists(HKEY_LOCAL_MACHINE, kKey, CurrentUserName()));
}

TEST_F(JobTest, EventBeforeAnyJobValueReportsF005) {
    StartAgent();
    Listener listener;
    ASSERT_TRUE(SetNamedEvent(PrintEventName()));
    ASSERT_TRUE(listener.WaitForRecords(1));
    EXPECT_EQ(listener.Records()[0].wParam, 0xF005u);
    EXPECT_EQ(listener.Records()[0].lParam, static_cast<std::uint64_t>(ERROR_FILE_NOT_FOUND));
    ASSERT_TRUE(WaitFor(
        [] {
            // rfind at position 0 tests that the entry starts with the text; what follows the
            // error number is left open.
            for (const std::wstring& e : LogEntries())
                if (e.rfind(L"Failed to get print job info.\nError # 2: ", 0) == 0) return true;
            return false;
        },
        5000));
}

TEST_F(JobTest, MissingSettingsKeyReportsF006) {
    StartAgent();
    Listener listener;
    ResetSettings();  // the key goes while the agent runs; its start-up settings stay
    ASSERT_TRUE(SetNamedEvent(PrintEventName()));
    ASSERT_TRUE(listener.WaitForRecords(1));
    EXPECT_EQ(listener.Records()[0].wParam, 0xF006u);
    EXPECT_EQ(listener.Records()[0].lParam, static_cast<std::uint64_t>(ERROR_FILE_NOT_FOUND));
    // The entry ends with the system's own text for error 2.
    EXPECT_TRUE(WaitForLogEntry(L"Failed to open registry key\nHKLM\\Software\\TALVERIN\nError # 2: " +
                                std::wstring(tlvr::W(tlvr::SystemErrorText(2)))));
}

TEST_F(JobTest, WithTheLogOffTheJobIsStillTaken) {
    // Log is set to 0 before the agent starts.
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Log", 0);
    StartAgent();
    const std::wstring input = WriteInput(L"pickup.txt", "x\n");
    ASSERT_EQ(Submit(L"--dir " + Quoted(jobs_) + L" " + Quoted(input)), 0u);
    EXPECT_TRUE(WaitFor([] { return StoredJobs(UserJobKey()).empty(); }, 10000));
    // No log file is made at all, yet the job was still taken.
    EXPECT_FALSE(FileExists(LogPath()));
}

// Every set of an event wakes the agent, and sets that come while it looks
// are taken in one look: a shared job announced again and again is carried
// once, and a shared event that finds nothing is no failure.
TEST_F(JobTest, AJobAnnouncedManyTimesIsCarriedOnce) {
    StartAgent();
    Listener listener;
    const std::wstring input = WriteInput(L"pickup.txt", "x\n");
    constexpr int kRounds = 5;
    for (int round = 1; round <= kRounds; ++round) {
        ASSERT_EQ(Submit(L"--to shared --no-signal --dir " + Quoted(jobs_) + L" " + Quoted(input)), 0u);
        // Three sets for one job: the agent must carry it once and report no failure for the sets
        // that find nothing.
        for (int set = 0; set < 3; ++set) ASSERT_TRUE(SetNamedEvent(L"Global\\TALVERIN_shared_printing_event"));
        ASSERT_TRUE(WaitForLogEntry(JobIdLine(round))) << round;
        // Each round waits for the event to be unsignalled again, so the next round's sets are not
        // taken in this round's look.
        ASSERT_TRUE(WaitFor([] { return !EventSignalled(L"Global\\TALVERIN_shared_printing_event"); }, 5000));
    }
    // Settles first, so reports that arrive late are counted too.
    ASSERT_TRUE(listener.Settle());
    for (int id = 1; id <= kRounds; ++id) EXPECT_EQ(CountEntries(JobIdLine(id)), 1u) << id;
    EXPECT_TRUE(listener.Records().empty());
}

// ---- print-job clean-up against a recording stand-in of the spooler ----

struct FakeSpooler {
    bool openSucceeds = true;
    // DesiredAccess of the last open, or 0 when no defaults were passed.
    DWORD openAccess = 0;
    // Handed out by FakeEnum in order, from the front.
    std::vector<JOB_INFO_1W> queue;
    std::vector<std::pair<DWORD, DWORD>> enumCalls;  // (first job, number of jobs)
    std::vector<std::pair<DWORD, DWORD>> setCalls;   // (job id, command)
    // FakeClose calls; the tests expect 1 after a successful open and 0 after a failed one.
    int closes = 0;
} g_fake;

// Records the access asked for even when the open fails. Opens only the printer named TALVERIN and
// hands back a fixed non-null handle, which the other functions ignore.
BOOL WINAPI FakeOpen(LPWSTR name, LPHANDLE printer, LPPRINTER_DEFAULTSW defaults) {
    g_fake.openAccess = defaults ? defaults->DesiredAccess : 0;
    if (!g_fake.openSucceeds || std::wstring(name) != L"TALVERIN") return FALSE;
    *printer = reinterpret_cast<HANDLE>(0x1234);
    return TRUE;
}

BOOL WINAPI FakeEnum(HANDLE, DWORD first, DWORD count, DWORD level, LPBYTE buffer, DWORD size, LPDWORD needed,
                     LPDWORD returned) {
    g_fake.enumCalls.emplace_back(first, count);
    // Size first, then fetch: needed covers min(count, queue) jobs, and the call fails with 0
    // returned when the buffer is null or too short. With 300 queued and count 256, it copies the
    // first 256.
    const DWORD n = static_cast<DWORD>(std::min<size_t>(count, g_fake.queue.size()));
    *needed = n * sizeof(JOB_INFO_1W);
    *returned = 0;
    if (level != 1 || size < *needed || !buffer) return FALSE;
    std::copy(g_fake.queue.begin(), g_fake.queue.begin() + n, reinterpret_cast<JOB_INFO_1W*>(buffer));
    *returned = n;
    return TRUE;
}

// Expects a pure command call, level 0 with no data, and records the job id and command.
BOOL WINAPI FakeSet(HANDLE, DWORD id, DWORD level, LPBYTE data, DWORD command) {
    EXPECT_EQ(level, 0u);
    EXPECT_EQ(data, nullptr);
    g_fake.setCalls.emplace_back(id, command);
    return TRUE;
}

BOOL WINAPI FakeClose(HANDLE) {
    ++g_fake.closes;
    return TRUE;
}

// The agent's reads of the job file as they were, one profile call per key:
// the facts read in one look must give the same for every file.
std::wstring ProfileString(const std::wstring& file, const wchar_t* section, const std::wstring& key, DWORD capacity) {
    std::vector<wchar_t> value(capacity, L'\0');
    const DWORD n = ::GetPrivateProfileStringW(section, key.c_str(), L"", value.data(), capacity, file.c_str());
    return std::wstring(value.data(), n);
}

// Lists the section's key names (null-separated, ended by an empty name) and returns one past the
// highest index among keys named File<digits>, or 0 when there are none: File0 and File3 give 4,
// File05 gives 6. A length of 5 to 14 allows one to ten digits, and the prefix is matched without
// case. 4294967295 is skipped because its end would not fit.
std::uint32_t ProfileListedFileKeysEnd(const std::wstring& file, const wchar_t* section) {
    std::vector<wchar_t> keys(1 << 16, L'\0');
    const DWORD n =
        ::GetPrivateProfileStringW(section, nullptr, L"", keys.data(), static_cast<DWORD>(keys.size()), file.c_str());
    std::uint32_t end = 0;
    for (const wchar_t* key = keys.data(); key < keys.data() + n && *key; key += std::wcslen(key) + 1) {
        const std::wstring name = key;
        if (name.size() < 5 || name.size() > 14 || _wcsnicmp(name.c_str(), L"File", 4) != 0) continue;
        if (name.find_first_not_of(L"0123456789", 4) != std::wstring::npos) continue;
        const std::uint64_t index = std::stoull(name.substr(4));
        if (index < 0xFFFFFFFFu && index + 1 > end) end = static_cast<std::uint32_t>(index + 1);
    }
    return end;
}

// Joins all the facts into one string, so a single comparison covers them and a mismatch prints
// both readings.
std::string Described(std::uint32_t jobId, std::uint32_t pages, std::uint32_t texts, bool isJobFile, bool cancelled,
                      bool pagesListed, const std::vector<std::wstring>& pageFiles,
                      const std::vector<std::wstring>& textFiles) {
    std::string out = "JobID " + std::to_string(jobId) + ", EMF Count " + std::to_string(pages) + ", TXT Count " +
                      std::to_string(texts) + (isJobFile ? ", job file" : "") + (cancelled ? ", cancelled" : "") +
                      (pagesListed ? ", pages listed" : "") + "; pages:";
    for (const std::wstring& page : pageFiles) out += " " + Narrow(page);
    out += "; text files:";
    for (const std::wstring& text : textFiles) out += " " + Narrow(text);
    return out;
}

// Pages are read only below both Count and the listed end: Count=50 with File0 and File3 reads
// File0 to File3 and keeps a and d, skipping the empty gaps. Text files are bounded by the listed
// keys alone. DeviceName must equal TALVERIN exactly, and PreprocessingResult matches Cancel
// without case.
std::string FactsByProfileCalls(const std::wstring& file) {
    const auto number = [&](const wchar_t* section, const wchar_t* key) {
        return static_cast<std::uint32_t>(::GetPrivateProfileIntW(section, key, 0, file.c_str()));
    };
    const std::uint32_t pages = number(L"EMF", L"Count");
    const std::uint32_t pagesEnd = ProfileListedFileKeysEnd(file, L"EMF");
    std::vector<std::wstring> pageFiles, textFiles;
    for (std::uint32_t i = 0; i < pages && i < pagesEnd; ++i) {
        const std::wstring page = ProfileString(file, L"EMF", L"File" + std::to_wstring(i), 260);
        if (!page.empty()) pageFiles.push_back(page);
    }
    const std::uint32_t textsEnd = ProfileListedFileKeysEnd(file, L"TXT");
    for (std::uint32_t i = 0; i < textsEnd; ++i) {
        const std::wstring text = ProfileString(file, L"TXT", L"File" + std::to_wstring(i), 260);
        if (!text.empty()) textFiles.push_back(text);
    }
    return Described(number(L"Document", L"JobID"), pages, number(L"TXT", L"Count"),
                     ProfileString(file, L"Device", L"DeviceName", 260) == L"TALVERIN",
                     _wcsicmp(ProfileString(file, L"Document", L"PreprocessingResult", 256).c_str(), L"Cancel") == 0,
                     pagesEnd != 0, pageFiles, textFiles);
}

std::string FactsInOneLook(const std::wstring& file) {
    // The same facts, taken from a single read of the file through the library.
    const tlvr::JobFacts facts = tlvr::ReadJobFacts(tlvr::U16(file.c_str()));
    std::vector<std::wstring> pageFiles, textFiles;
    for (const std::u16string& page : facts.pages) pageFiles.push_back(tlvr::W(page));
    for (const std::u16string& text : facts.textFiles) textFiles.push_back(tlvr::W(text));
    return Described(facts.jobId, facts.pageCount, facts.textCount, facts.isJobFile, facts.cancelled, facts.pagesListed,
                     pageFiles, textFiles);
}

TEST(JobFacts, AsTheProfileFunctionsGiveThemKeyByKey) {
    const std::string files[] = {
        // As the printer side writes it.
        "[Device]\r\nDeviceName=TALVERIN\r\n[Document]\r\nJobID=7\r\n[EMF]\r\nCount=2\r\nFile0=C:\\j\\a.emf\r\n"
        "File1=C:\\j\\b.emf\r\n",
        // A count beyond the keys present, keys beyond the count, gaps.
        "[Device]\r\nDeviceName=talverin\r\n[EMF]\r\nCount=50\r\nFile0=a\r\nFile3=d\r\n[TXT]\r\nCount=1\r\nFile2=t\r\n",
        "[EMF]\r\nCount=1\r\nFile0=a\r\nFile1=b\r\nFile2=c\r\n[Document]\r\nJobID=-3\r\nPreprocessingResult=cancel\r\n",
        // Quoted values, a number with a prefix and one cut short.
        "[Device]\r\nDeviceName=\"TALVERIN\"\r\n[Document]\r\nJobID=0x1F\r\nPreprocessingResult='Cancel'\r\n"
        "[EMF]\r\nCount=12abc\r\nFile0=\"C:\\j\\a b.emf\"\r\nFile1='x\r\n",
        // Odd key lists: a leading zero, keys without '=' or value, an empty
        // name, the highest index, a second section of the name.
        "[EMF]\r\nCount=9\r\nFile05=x\r\nFile3\r\nFile4=\r\nFile1=b\r\n=stop\r\nFile6=after\r\n"
        "[TXT]\r\nfile4294967295=max\r\nFILE0=t0\r\n[EMF]\r\nFile2=hidden\r\n",
        "[EMF]\r\nCount=3\r\nFile007=x\r\n[TXT]\r\nCount=2\r\nFile0=t\r\n",
        // The text made and the pages gone, or named only by keys without a value.
        "[EMF]\r\nCount=2\r\nFile1\r\n;File0=c\r\n[TXT]\r\nCount=1\r\nFile0=t\r\n",
        "[EMF]\r\nCount=2\r\n[TXT]\r\nCount=2\r\nFile0=C:\\j\\a.txt\r\nFile1=C:\\j\\b.txt\r\n",
        // UTF-16 either way round, and UTF-8 with its mark.
        Utf16FileBytes(L"[Device]\r\nDeviceName=TALVERIN\r\n[Document]\r\nJobID=9\r\n[EMF]\r\nCount=2\r\n"
                       L"File0=C:\\j\\\u4E2D.emf\r\nFile1=\"C:\\j\\b.emf\"\r\n",
                       true),
        Utf16FileBytes(L"[Device]\r\nDeviceName=TALVERIN\r\n[EMF]\r\nCount=1\r\nFile0=C:\\j\\\u00E9.emf\r\n", false),
        "\xEF\xBB\xBF[EMF]\r\nCount=1\r\nFile0=C:\\j\\\xC3\xA9.emf\r\n",
        // Values longer than their capacity.
        "[Device]\r\nDeviceName=TALVERIN" + std::string(300, 'x') +
            "\r\n[EMF]\r\nCount=1\r\nFile0=" + std::string(300, 'p') + "\r\n",
        "",
    };
    const std::wstring dir = FreshJobDirectory(L"facts");
    for (std::size_t n = 0; n < std::size(files); ++n) {
        const std::wstring path = dir + L"\\job" + std::to_wstring(n) + L".ini";
        WriteFileBytes(path, files[n]);
        // Both readings must agree on every file, the empty one included, and on a file that does
        // not exist.
        EXPECT_EQ(FactsInOneLook(path), FactsByProfileCalls(path)) << "file " << n;
    }
    const std::wstring missing = dir + L"\\missing.ini";
    EXPECT_EQ(FactsInOneLook(missing), FactsByProfileCalls(missing));
}

TEST(PrintJobCleanUp, DeletesOnlyPrintedJobsAmongTheFirst256) {
    g_fake = {};
    // Of 300 queued jobs only the first 256 are seen. Every i divisible by 3 has the printed bit,
    // and half of those also have the deleting bit.
    for (DWORD i = 0; i < 300; ++i) {
        JOB_INFO_1W job{};
        job.JobId = 1000 + i;
        // Every third job printed; others spooling, printing, or printed with more bits.
        job.Status = i % 3 == 0 ? (JOB_STATUS_PRINTED | (i % 2 ? JOB_STATUS_DELETING : 0))
                                : (i % 3 == 1 ? JOB_STATUS_SPOOLING : JOB_STATUS_PRINTING);
        g_fake.queue.push_back(job);
    }
    const tlvr::SpoolerApi api{FakeOpen, FakeEnum, FakeSet, FakeClose};
    tlvr::CleanUpPrintedJobs(api);
    EXPECT_EQ(g_fake.openAccess, static_cast<DWORD>(PRINTER_ACCESS_ADMINISTER));
    // Two enumerations, each from job 0 for 256 jobs: one to learn the size, one to fetch.
    ASSERT_EQ(g_fake.enumCalls.size(), 2u);
    for (const auto& call : g_fake.enumCalls) EXPECT_EQ(call, (std::pair<DWORD, DWORD>(0, 256)));
    std::vector<std::pair<DWORD, DWORD>> expected;
    // Deleted ids are 1000, 1003 and so on up to 1255, 86 jobs in all, including those also marked
    // deleting; none past the first 256.
    for (DWORD i = 0; i < 256; i += 3) expected.emplace_back(1000 + i, static_cast<DWORD>(JOB_CONTROL_DELETE));
    EXPECT_EQ(g_fake.setCalls, expected);
    EXPECT_EQ(g_fake.closes, 1);
}

TEST(PrintJobCleanUp, EmptyQueueAndMissingPrinter) {
    g_fake = {};
    const tlvr::SpoolerApi api{FakeOpen, FakeEnum, FakeSet, FakeClose};
    tlvr::CleanUpPrintedJobs(api);
    EXPECT_EQ(g_fake.enumCalls.size(), 1u);  // size 0: no second enumeration
    EXPECT_EQ(g_fake.closes, 1);

    g_fake = {};
    // After a failed open there is no handle, so there is no enumeration and no close.
    g_fake.openSucceeds = false;
    tlvr::CleanUpPrintedJobs(api);
    EXPECT_TRUE(g_fake.enumCalls.empty());
    EXPECT_EQ(g_fake.closes, 0);
}

}  // namespace
