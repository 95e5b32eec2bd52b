// Jobs that outlive the agent carrying them: what an ended agent left in
// flight is finished or reported once by the next start (and given up after
// it ended three agents), the helpers of the ended agent are ended, a second
// store of a job is not carried again, a printer side that signals late gets
// no false report, and a producer that ends half-way leaves nothing behind.
#include "harness/agent.h"
#include "harness/events.h"
#include "harness/files.h"
#include "harness/log.h"
#include "harness/printer.h"
#include "harness/processes.h"
#include "harness/registry.h"
#include "harness/watchers.h"
#include "job_record.h"
#include "job_stores.h"
#include "recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <sstream>

using namespace harness;

namespace {

const std::wstring kClientClass = L"TALVERIN sample client";

std::u16string U(const std::wstring& text) { return std::u16string(text.begin(), text.end()); }

std::wstring JobIdLine(int id) { return L"Print job info successfully retrieved. JobID=" + std::to_wstring(id); }

// A process that has ended. Its handle stays open, so that its number is not
// given to another process during the test.
struct EndedProcess {
    tlvr::ProcessHandles process;
    tlvr::ProcessStamp stamp;
};
EndedProcess MakeEndedProcess(const std::wstring& commandLine = Quoted(BinPath(L"vpsubmit.exe")) + L" --help") {
    EndedProcess ended;
    ended.process = StartProcess(commandLine);
    WaitExit(ended.process, 20000);
    ended.stamp = tlvr::StampOfProcess(ended.process.process.get());
    return ended;
}

tlvr::RecordLine Line(tlvr::RecordLine::Kind kind, const tlvr::ProcessStamp& agent = {}) {
    tlvr::RecordLine line;
    line.kind = kind;
    line.agent = agent;
    return line;
}

tlvr::RecordLine StageLine(tlvr::JobStage stage) {
    tlvr::RecordLine line = Line(tlvr::RecordLine::Kind::Stage);
    line.stage = stage;
    return line;
}

class RecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        record_ = ScratchDir() + L"recovered.txt";
        DeliverToRecordingClient(record_);
        jobs_ = FreshJobDirectory(L"recovery jobs");
        input_ = ScratchDir() + L"recovery.txt";
        WriteFileBytes(input_, "Recovered text.\n");
        folder_ = RecordFolderOf();
        (void)tlvr::FindRecordFolders();  // makes the folders where they are missing
    }
    void TearDown() override {
        StopAgent();
        held_.clear();
        EndWindowsOfClass(kClientClass);
        ::SetEnvironmentVariableW(L"TALVERIN_TEST_PREPROCESS", nullptr);
        ::DeleteFileW(BinPath(L"preprocess.exe").c_str());
        DeleteLog();
        ResetSettings();
    }
    void StartAgent() {
        agent_ = StartAgentProcess();
        ASSERT_TRUE(agent_.process);
    }
    void StopAgent() { StopAgentProcess(agent_); }
    // A job of the producer, stored but not announced.
    std::wstring StoredJob(int id) {
        EXPECT_EQ(harness::Run(Quoted(BinPath(L"vpsubmit.exe")) + L" --no-signal --dir " + Quoted(jobs_) + L" " +
                               Quoted(input_)),
                  0u);
        return JobFile(id);
    }
    // A job as an agent that ended left it: claimed (its value gone), its
    // record holding `lines` after the claim. With `holdIt`, the record stays
    // open here, as the record of a job an agent that runs carries.
    std::wstring LeftJob(int id, const std::vector<tlvr::RecordLine>& lines, bool holdIt = false) {
        const std::wstring job = id > 0 ? StoredJob(id) : jobs_ + L"\\job_99.ini";
        ClearStore();
        std::unique_ptr<tlvr::RecordFile> record;
        EXPECT_EQ(tlvr::RecordFile::CreateNew(tlvr::RecordPath(U(folder_), U(job)), record),
                  tlvr::RecordFile::Outcome::Opened);
        if (!record) return job;
        tlvr::RecordLine claim = Line(tlvr::RecordLine::Kind::Claimed);
        claim.path = U(job);
        claim.user = U(CurrentUserName());
        EXPECT_TRUE(record->Append(claim));
        for (const tlvr::RecordLine& line : lines) EXPECT_TRUE(record->Append(line));
        if (holdIt) held_.push_back(std::move(record));
        return job;
    }
    void ClearStore() { DeleteTree(HKEY_LOCAL_MACHINE, UserJobKey()); }
    std::wstring JobFile(int id) const { return jobs_ + L"\\job_" + std::to_wstring(id) + L".ini"; }
    // The job files the client received, one line each.
    std::vector<std::wstring> Received() const {
        std::vector<std::wstring> paths;
        const std::vector<BYTE> bytes = ReadFileBytes(record_);
        std::istringstream in(std::string(bytes.begin(), bytes.end()));
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string mode, number, path;
            fields >> mode >> number;
            std::getline(fields, path);
            paths.push_back(Widen(path.empty() ? path : path.substr(1)));
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    }
    std::string RecordText(const std::wstring& job) const { return RecordOf(folder_, job); }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> Reports(const Listener& listener) const {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
        for (const Broadcast& b : listener.Records()) reports.emplace_back(b.wParam, b.lParam);
        std::sort(reports.begin(), reports.end());
        return reports;
    }

    std::wstring record_, jobs_, input_, folder_;
    tlvr::ProcessHandles agent_;
    std::vector<std::unique_ptr<tlvr::RecordFile>> held_;
};

TEST_F(RecoveryTest, LeftJobsAreFinishedOrReportedOnceByTheNextStart) {
    const EndedProcess dead = MakeEndedProcess();
    const EndedProcess dead2 = MakeEndedProcess();
    const EndedProcess dead3 = MakeEndedProcess();
    ASSERT_NE(dead.stamp.pid, 0u);
    using Kind = tlvr::RecordLine::Kind;
    const tlvr::RecordLine attempt = Line(Kind::Attempt, dead.stamp);
    // 1: claimed, nothing converted yet: carried from the preprocessor on.
    const std::wstring taken = LeftJob(1, {attempt});
    // 2: converted before the agent ended: its text is used as it is.
    const std::wstring converted = LeftJob(2, {attempt, StageLine(tlvr::JobStage::Converted)});
    ASSERT_EQ(harness::Run(Quoted(BinPath(L"tlvrdisp.exe")) + L" " + converted), 0u);
    const std::wstring text = JobString(converted, L"TXT", L"File0");
    ASSERT_FALSE(text.empty());
    // 3: its hand-over had begun: reported as possibly delivered, never handed over again.
    const std::wstring handingOver = LeftJob(3, {attempt, StageLine(tlvr::JobStage::HandingOver)});
    // 4: an agent that runs carries it: none of this agent's business.
    const std::wstring carried = LeftJob(4, {Line(Kind::Attempt, tlvr::ThisProcessStamp())}, true);
    // 5: three agents ended while carrying it: given up, its files kept.
    const std::wstring killer =
        LeftJob(5, {attempt, Line(Kind::Attempt, dead2.stamp), Line(Kind::Attempt, dead3.stamp)});
    // 6: three attempts, but two of them ended in order (the kill event): carried.
    const std::wstring released =
        LeftJob(6, {attempt, Line(Kind::Released, dead.stamp), Line(Kind::Attempt, dead2.stamp),
                    Line(Kind::Released, dead2.stamp), Line(Kind::Attempt, dead3.stamp)});
    // 7: a job file that is gone.
    (void)LeftJob(0, {attempt});

    Listener listener;
    StartAgent();
    ASSERT_TRUE(WaitForLogEntry(L"Jobs left in flight: 6 taken up.", 1, 30000));
    ASSERT_TRUE(WaitFor([&] { return Received().size() >= 3; }, 60000));
    ASSERT_TRUE(listener.WaitForRecords(3, 30000));
    ASSERT_TRUE(listener.Settle());
    std::vector<std::wstring> delivered = {taken, converted, released};
    std::sort(delivered.begin(), delivered.end());
    EXPECT_EQ(Received(), delivered);
    EXPECT_EQ(JobString(converted, L"TXT", L"File0"), text);
    EXPECT_EQ(CountEntries(L"Starting converter."), 2u) << "for jobs 1 and 6";
    EXPECT_EQ(
        Reports(listener),
        (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
            {0xF005u, ERROR_FILE_NOT_FOUND}, {0xF007u, ERROR_OPERATION_ABORTED}, {0xF010u, ERROR_PROCESS_ABORTED}}));
    bool possiblyDelivered = false, givenUp = false;
    for (const std::wstring& entry : LogEntries()) {
        possiblyDelivered = possiblyDelivered || (entry.find(L"the client may have it") != std::wstring::npos &&
                                                  entry.find(L"job_3.ini") != std::wstring::npos);
        givenUp = givenUp || (entry.find(L"the agent ended 3 times while carrying it") != std::wstring::npos &&
                              entry.find(L"job_5.ini") != std::wstring::npos);
    }
    EXPECT_TRUE(possiblyDelivered);
    EXPECT_TRUE(givenUp);
    EXPECT_TRUE(FileExists(handingOver));
    EXPECT_TRUE(FileExists(killer));
    EXPECT_FALSE(JobString(killer, L"EMF", L"File0").empty()) << "a job given up keeps its pages";
    EXPECT_NE(RecordText(killer).find("end=given-up"), std::string::npos);
    EXPECT_EQ(RecordText(carried).find("\tend="), std::string::npos);

    // Once: the next start finds only the job another agent carries.
    StopAgent();
    StartAgent();
    ASSERT_TRUE(WaitForLogEntry(L"No job was left behind.", 1, 30000));
    ASSERT_TRUE(listener.Settle());
    EXPECT_EQ(listener.Records().size(), 3u);
    EXPECT_EQ(Received().size(), 3u);
}

TEST_F(RecoveryTest, HelpersAnEndedAgentLeftAreEndedAndNoOtherProgram) {
    // An agent that ended between making a helper and letting it run: the
    // helper is left suspended, in no job object and named by no record.
    const EndedProcess dead =
        MakeEndedProcess(Quoted(BinPath(L"win_tests.exe")) + L" --leave-suspended " + Quoted(BinPath(L"progress.exe")));
    ASSERT_NE(dead.stamp.pid, 0u);
    tlvr::ProcessHandles recorded = StartProcess(Quoted(BinPath(L"progress.exe")) + L" C:\\nothing.ini");
    tlvr::ProcessHandles sameImageLaterStamp = StartProcess(Quoted(BinPath(L"progress.exe")) + L" C:\\nothing.ini");
    tlvr::ProcessHandles client = StartProcess(Quoted(BinPath(L"tlvrclient.exe")));
    ASSERT_TRUE(recorded.process && sameImageLaterStamp.process && client.process);
    const std::vector<DWORD> suspended = ChildrenNamed(L"progress.exe", dead.stamp.pid);
    ASSERT_EQ(suspended.size(), 1u) << "the ended agent's suspended helper";
    tlvr::UniqueKernelHandle orphan(::OpenProcess(SYNCHRONIZE, FALSE, suspended[0]));
    tlvr::ProcessStamp reused = tlvr::StampOfProcess(sameImageLaterStamp.process.get());
    reused.created -= 1;  // as a record of a process that had that number before
    using Kind = tlvr::RecordLine::Kind;
    (void)LeftJob(0, {Line(Kind::Attempt, dead.stamp), Line(Kind::Helper, tlvr::StampOfProcess(recorded.process.get())),
                      Line(Kind::Helper, reused), Line(Kind::Helper, tlvr::StampOfProcess(client.process.get())),
                      StageLine(tlvr::JobStage::HandingOver)});

    Listener listener;
    StartAgent();
    ASSERT_TRUE(listener.WaitForRecords(1, 30000));
    EXPECT_EQ(::WaitForSingleObject(recorded.process.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(::WaitForSingleObject(orphan.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(::WaitForSingleObject(sameImageLaterStamp.process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(::WaitForSingleObject(client.process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ::TerminateProcess(sameImageLaterStamp.process.get(), 0);
    ::TerminateProcess(client.process.get(), 0);
}

// The agent is ended while its preprocessor hangs: the helper ends with it,
// the next start carries the job again, and the user's later jobs go through.
// Ended through its kill event instead, the agent notes that it let the job
// go, which does not count against the job.
TEST_F(RecoveryTest, AgentEndedMidJobLeavesItToTheNextStart) {
    ASSERT_TRUE(::CopyFileW(BinPath(L"preprocess_test.exe").c_str(), BinPath(L"preprocess.exe").c_str(), FALSE));
    for (const bool crash : {true, false}) {
        ::SetEnvironmentVariableW(L"TALVERIN_TEST_PREPROCESS", L"hang");
        StartAgent();
        const int id = crash ? 1 : 2;
        ASSERT_EQ(harness::Run(Quoted(BinPath(L"vpsubmit.exe")) + L" --dir " + Quoted(jobs_) + L" " + Quoted(input_)),
                  0u);
        tlvr::RecordState state;
        ASSERT_TRUE(WaitFor(
            [&] {
                state = tlvr::FoldRecord(tlvr::ParseRecordLines(RecordText(JobFile(id))));
                return !state.helpers.empty();
            },
            20000));
        EXPECT_EQ(state.attempts, std::vector<tlvr::ProcessStamp>{tlvr::StampOfProcess(agent_.process.get())});
        tlvr::UniqueKernelHandle hung(::OpenProcess(SYNCHRONIZE, FALSE, state.helpers[0].pid));
        ASSERT_TRUE(hung);
        if (crash) {
            ::TerminateProcess(agent_.process.get(), 1);  // a crash, a log-off
            WaitExit(agent_, 10000);
            agent_ = {};
        } else {
            StopAgent();
        }
        EXPECT_EQ(tlvr::FoldRecord(tlvr::ParseRecordLines(RecordText(JobFile(id)))).released, crash ? 0u : 1u);

        ::SetEnvironmentVariableW(L"TALVERIN_TEST_PREPROCESS", L"cancel");
        StartAgent();
        // Ended with the agent (its job object), or, where the agent ended
        // before it had put the helper there, by the next start.
        EXPECT_EQ(::WaitForSingleObject(hung.get(), 20000), static_cast<DWORD>(WAIT_OBJECT_0)) << "crash " << crash;
        ASSERT_TRUE(WaitForLogEntry(
            L"Print job taken up again after its agent ended (taken). JobID=" + std::to_wstring(id), 1, 30000));
        ASSERT_TRUE(WaitFor([&] { return RecordText(JobFile(id)).find("end=cancelled") != std::string::npos; }, 20000));
        EXPECT_EQ(JobString(JobFile(id), L"Document", L"PreprocessingResult"), L"cancel");
        StopAgent();
    }
    ::SetEnvironmentVariableW(L"TALVERIN_TEST_PREPROCESS", nullptr);
    ::DeleteFileW(BinPath(L"preprocess.exe").c_str());
    StartAgent();
    ASSERT_EQ(harness::Run(Quoted(BinPath(L"vpsubmit.exe")) + L" --dir " + Quoted(jobs_) + L" " + Quoted(input_)), 0u);
    EXPECT_TRUE(WaitForLogEntry(JobIdLine(3), 1, 20000));
    EXPECT_TRUE(WaitFor([&] { return Received() == std::vector<std::wstring>{JobFile(3)}; }, 30000));
}

// Agents of one user that start together (one per session) each take up a
// left job, but never the same one.
TEST_F(RecoveryTest, AgentsStartingTogetherTakeUpEachLeftJobOnce) {
    const EndedProcess dead = MakeEndedProcess();
    constexpr int kJobs = 12;
    std::set<std::u16string> left;
    for (int id = 1; id <= kJobs; ++id)
        left.insert(U(LeftJob(id, {Line(tlvr::RecordLine::Kind::Attempt, dead.stamp)})));
    tlvr::AgentIdentity agent;
    agent.userName = U(CurrentUserName());
    agent.folders = tlvr::FindRecordFolders();
    agent.self = tlvr::ThisProcessStamp();
    std::promise<void> go;
    std::shared_future<void> start(go.get_future());
    std::vector<std::future<std::vector<tlvr::ClaimedJob>>> takers;
    for (int i = 0; i < 4; ++i)
        takers.push_back(std::async(std::launch::async, [&] {
            start.wait();
            return tlvr::TakeUpLeftJobs(agent);
        }));
    go.set_value();
    // Every taker's jobs stay held until all have looked, as agents that
    // carry them hold them.
    std::vector<std::vector<tlvr::ClaimedJob>> results;
    for (auto& taker : takers) results.push_back(taker.get());
    std::multiset<std::u16string> taken;
    for (const auto& result : results)
        for (const tlvr::ClaimedJob& job : result) taken.insert(job.jobFile);
    EXPECT_EQ(std::set<std::u16string>(taken.begin(), taken.end()), left);
    EXPECT_EQ(taken.size(), left.size()) << "a job taken up twice";
}

// A job stored again (the same file) while it is in flight, or after it was
// delivered (a printer side that stores twice, or a registry a power cut took
// back): carried once, logged, not reported. A new file at the same path is a
// new job.
TEST_F(RecoveryTest, AJobStoredAgainIsCarriedOnce) {
    Listener listener;
    const std::wstring job = StoredJob(1);
    ASSERT_TRUE(StoreJob(UserJobKey(), job));  // twice before any agent runs
    StartAgent();
    ASSERT_TRUE(WaitFor([&] { return Received().size() == 1; }, 30000));
    ASSERT_TRUE(WaitFor([&] { return RecordText(job).find("end=delivered") != std::string::npos; }, 20000));
    ASSERT_TRUE(StoreJob(UserJobKey(), job));  // after delivery
    ASSERT_TRUE(WaitFor([] { return StoredJobs(UserJobKey()).empty(); }, 20000));
    ASSERT_TRUE(listener.Settle());
    EXPECT_EQ(Received(), std::vector<std::wstring>{job});
    EXPECT_GE(CountEntries(L"Print job stored again after it was carried; it is not carried a second time:\n" + job) +
                  CountEntries(L"Print job is carried by another agent."),
              2u);
    EXPECT_TRUE(listener.Records().empty());

    // The client is done with the job; a new job takes the file's name.
    const std::wstring text = JobString(job, L"TXT", L"File0");
    ::DeleteFileW(text.c_str());
    ::DeleteFileW(job.c_str());
    ASSERT_EQ(harness::Run(Quoted(BinPath(L"vpsubmit.exe")) + L" --dir " + Quoted(jobs_) + L" " + Quoted(input_)), 0u);
    ASSERT_TRUE(WaitFor([&] { return Received().size() == 2; }, 30000));
    EXPECT_EQ(Received(), (std::vector<std::wstring>{job, job}));
}

// A printer side that stores its job and signals it late: the agent takes the
// job as it is stored, and the late signal is no failure. A signal with no
// job at all still is.
TEST_F(RecoveryTest, ALateSignalIsNoFailure) {
    Listener listener;
    StartAgent();
    const std::wstring job = StoredJob(1);
    ASSERT_TRUE(WaitFor([&] { return Received().size() == 1; }, 30000));
    ASSERT_TRUE(SetNamedEvent(UserPrintEventName()));
    ASSERT_TRUE(WaitFor([] { return !EventSignalled(UserPrintEventName()); }, 10000));
    ASSERT_TRUE(listener.Settle());
    EXPECT_TRUE(listener.Records().empty());
    ASSERT_TRUE(SetNamedEvent(UserPrintEventName()));
    ASSERT_TRUE(listener.WaitForRecords(1));
    EXPECT_EQ(listener.Records()[0].wParam, 0xF005u);
}

}  // namespace

namespace {

std::vector<std::wstring> FilesIn(const std::wstring& directory) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE find = ::FindFirstFileW((directory + L"\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.emplace_back(found.cFileName);
    } while (::FindNextFileW(find, &found));
    ::FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
}

DWORD Produce(const std::wstring& jobs, const std::wstring& input) {
    return harness::Run(Quoted(BinPath(L"vpsubmit.exe")) + L" --no-signal --dir " + Quoted(jobs) + L" " +
                        Quoted(input));
}

}  // namespace

TEST(ProducerLeftovers, ProducerEndedHalfWayLeavesNothingTheNextOneDoesNotRemove) {
    InstallPrinter();
    ResetSettings();
    const std::wstring jobs = FreshJobDirectory(L"leftover jobs");
    const std::wstring input = ScratchDir() + L"leftover.txt";
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + "\n";
    WriteFileBytes(input, text);

    // Ended while it records its pages: only files under temporary names.
    tlvr::ProcessHandles producer =
        StartProcess(Quoted(BinPath(L"vpsubmit.exe")) + L" --no-signal --dir " + Quoted(jobs) + L" " + Quoted(input));
    ASSERT_TRUE(WaitFor([&] { return FileExists(jobs + L"\\job_1_p0002.emf.~vpsubmit"); }, 30000));
    ::TerminateProcess(producer.process.get(), 1);
    WaitExit(producer, 10000);
    EXPECT_FALSE(FileExists(jobs + L"\\job_1_p0001.emf"));  // nothing under a name a job uses
    EXPECT_EQ(JobString(jobs + L"\\job_1.ini", L"EMF", L"Count"), L"");
    EXPECT_TRUE(StoredJobs(UserJobKey()).empty());

    // Leases by hand: one of a producer that ended after it may have stored
    // its job, one of a producer that still runs, and one that names a file
    // elsewhere.
    const std::wstring elsewhere = ScratchDir() + L"not_a_leftover.emf";
    WriteFileBytes(elsewhere, "x");
    WriteFileBytes(jobs + L"\\job_7.ini", "stored job");
    WriteFileBytes(jobs + L"\\~vpsubmit-7-7.lease", Narrow(jobs) + "\\job_7.ini\nstored\n");
    WriteFileBytes(jobs + L"\\job_8.ini", "running producer's job");
    WriteFileBytes(jobs + L"\\~vpsubmit-8-8.lease", Narrow(jobs) + "\\job_8.ini\n");
    tlvr::UniqueFile running(::CreateFileW((jobs + L"\\~vpsubmit-8-8.lease").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                           nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(running);
    WriteFileBytes(jobs + L"\\~vpsubmit-9-9.lease", Narrow(elsewhere) + "\n");

    const std::wstring small = ScratchDir() + L"small.txt";
    WriteFileBytes(small, "small\n");
    ASSERT_EQ(Produce(jobs, small), 0u);
    EXPECT_EQ(FilesIn(jobs), (std::vector<std::wstring>{L"job_1.ini", L"job_1_p0001.emf", L"job_7.ini", L"job_8.ini",
                                                        L"~vpsubmit-8-8.lease"}));
    EXPECT_TRUE(FileExists(elsewhere));
    EXPECT_EQ(JobString(jobs + L"\\job_1.ini", L"EMF", L"Count"), L"1");
    EXPECT_EQ(JobString(jobs + L"\\job_1.ini", L"EMF", L"File0"), jobs + L"\\job_1_p0001.emf");
    ResetSettings();
}
