// Jobs that outlive the agent carrying them: what an ended agent left in
// flight or in a job value is finished or reported once by the next start,
// the helpers of the ended agent are ended, and a producer that ends
// half-way leaves nothing behind.
#include "harness/agent.h"
#include "harness/events.h"
#include "harness/files.h"
#include "harness/log.h"
#include "harness/printer.h"
#include "harness/processes.h"
#include "harness/registry.h"
#include "harness/watchers.h"
#include "inflight.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

using namespace harness;

namespace {

const std::wstring kKey = L"Software\\TALVERIN";
const std::wstring kClientClass = L"TALVERIN sample client";

std::u16string U(const std::wstring& text) { return std::u16string(text.begin(), text.end()); }

std::wstring JobIdLine(int id) { return L"Print job info successfully retrieved. JobID=" + std::to_wstring(id); }

// The stamp of a process that has ended. Its handle stays open, so that its
// number is not given to another process during the test.
struct EndedProcess {
    tlvr::ProcessHandles process;
    tlvr::ProcessStamp stamp;
};
EndedProcess MakeEndedProcess() {
    EndedProcess ended;
    ended.process = StartProcess(Quoted(BinPath(L"vpsubmit.exe")) + L" --help");
    WaitExit(ended.process, 20000);
    ended.stamp = tlvr::StampOfProcess(ended.process.process.get());
    return ended;
}

tlvr::InFlightRecord Record(tlvr::JobStage stage, const tlvr::ProcessStamp& agent,
                            std::vector<tlvr::ProcessStamp> helpers = {}) {
    tlvr::InFlightRecord record;
    record.stage = stage;
    record.agent = agent;
    record.helpers = std::move(helpers);
    return record;
}

class RecoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        record_ = ScratchDir() + L"recovered.txt";
        DeliverToRecordingClient(record_);
        jobs_ = FreshJobDirectory(L"recovery jobs");
        input_ = ScratchDir() + L"recovery.txt";
        WriteFileBytes(input_, "Recovered text.\n");
    }
    void TearDown() override {
        StopAgent();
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
    // An agent that looks for jobs left without their event every `period`
    // ms, once its look at start-up is done (it logs `startUpDone`).
    void StartAgentLookingEvery(const wchar_t* period, const wchar_t* startUpDone = L"No job was left behind.") {
        ::SetEnvironmentVariableW(L"TALVERIN_TEST_SWEEP_PERIOD", period);
        StartAgent();
        ::SetEnvironmentVariableW(L"TALVERIN_TEST_SWEEP_PERIOD", nullptr);
        ASSERT_TRUE(WaitForLogEntry(startUpDone, 1, 30000));
    }
    // A job of the producer, its value stored but no event set.
    std::wstring StoredJob(int id) {
        EXPECT_EQ(harness::Run(Quoted(BinPath(L"vpsubmit.exe")) + L" --no-signal --dir " + Quoted(jobs_) + L" " +
                             Quoted(input_)),
                  0u);
        return JobFile(id);
    }
    // A job as an agent leaves it once it has taken it: no value, a record.
    std::wstring TakenJob(int id, const tlvr::InFlightRecord& record) {
        const std::wstring job = StoredJob(id);
        tlvr::UniqueKey key;
        EXPECT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey.c_str(), 0, KEY_SET_VALUE, key.put()), ERROR_SUCCESS);
        ::RegDeleteValueW(key.get(), CurrentUserName().c_str());
        EXPECT_TRUE(tlvr::WriteInFlightRecord(U(job), record));
        return job;
    }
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
        return paths;
    }
    static std::vector<std::wstring> RecordedJobs() {
        std::vector<std::wstring> jobs;
        for (const auto& entry : tlvr::ReadInFlightRecords()) jobs.emplace_back(entry.first.begin(), entry.first.end());
        return jobs;
    }

    std::wstring record_, jobs_, input_;
    tlvr::ProcessHandles agent_;
};

TEST_F(RecoveryTest, RecordsOfAnEndedAgentAreFinishedOrReportedOnce) {
    const EndedProcess dead = MakeEndedProcess();
    ASSERT_NE(dead.stamp.pid, 0u);
    const tlvr::ProcessStamp alive = tlvr::ThisProcessStamp();
    // 1: taken, nothing converted yet.
    const std::wstring taken = TakenJob(1, Record(tlvr::JobStage::Taken, dead.stamp));
    // 2: converted before the agent ended: its text is used as it is.
    const std::wstring converted = TakenJob(2, Record(tlvr::JobStage::Converted, dead.stamp));
    ASSERT_EQ(harness::Run(Quoted(BinPath(L"tlvrdisp.exe")) + L" " + converted), 0u);
    const std::wstring text = JobString(converted, L"TXT", L"File0");
    ASSERT_FALSE(text.empty());
    // 3: its hand-over had begun: reported, never handed over again.
    const std::wstring handingOver = TakenJob(3, Record(tlvr::JobStage::HandingOver, dead.stamp));
    // 4: the agent that carries it still runs: none of this agent's business.
    const std::wstring carried = TakenJob(4, Record(tlvr::JobStage::Taken, alive));
    // A job file that is gone, and a record nobody can read.
    const std::wstring gone = jobs_ + L"\\job_99.ini";
    ASSERT_TRUE(tlvr::WriteInFlightRecord(U(gone), Record(tlvr::JobStage::Taken, dead.stamp)));
    const std::wstring unreadable = StoredJob(5);
    {
        tlvr::UniqueKey key;
        ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey.c_str(), 0, KEY_SET_VALUE, key.put()), ERROR_SUCCESS);
        ::RegDeleteValueW(key.get(), CurrentUserName().c_str());
    }
    SetString(HKEY_CURRENT_USER, L"Software\\TALVERIN In Flight", unreadable, L"delivered;1:2");

    Listener listener;
    StartAgent();
    ASSERT_TRUE(WaitForLogEntry(L"Jobs left in flight: 5 of 6 taken up.", 1, 60000));
    ASSERT_TRUE(WaitFor([&] { return Received().size() >= 2; }, 30000));
    EXPECT_EQ(Received(), (std::vector<std::wstring>{taken, converted}));
    EXPECT_EQ(JobString(converted, L"TXT", L"File0"), text);
    EXPECT_EQ(CountEntries(L"Starting converter."), 1u);  // for job 1 alone
    EXPECT_EQ(CountEntries(L"Print job taken up again after its agent ended (taken). JobID=1"), 1u);
    EXPECT_EQ(CountEntries(L"Print job taken up again after its agent ended (converted). JobID=2"), 1u);

    ASSERT_TRUE(listener.WaitForRecords(3));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    for (const Broadcast& b : listener.Records()) reports.emplace_back(b.wParam, b.lParam);
    std::sort(reports.begin(), reports.end());
    EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                           {0xF005u, ERROR_FILE_NOT_FOUND}, {0xF005u, ERROR_INVALID_DATA}, {0xF007u, ERROR_OPERATION_ABORTED}}));
    for (const std::wstring& entry : LogEntries()) {
        if (entry.find(L"job_3.ini") != std::wstring::npos) {
            EXPECT_EQ(entry.rfind(L"The print job could not be finished: ", 0), 0u) << Narrow(entry);
        }
    }
    EXPECT_TRUE(FileExists(handingOver));  // the client may have it
    EXPECT_EQ(RecordedJobs(), std::vector<std::wstring>{carried});

    // Once: the next start finds only the job another agent carries.
    StopAgent();
    StartAgent();
    ASSERT_TRUE(WaitForLogEntry(L"Jobs left in flight: 0 of 1 taken up.", 1, 30000));
    EXPECT_EQ(listener.Records().size(), 3u);
    EXPECT_EQ(Received().size(), 2u);
}

TEST_F(RecoveryTest, HelpersOfAnEndedAgentAreEndedAndNoOtherProgram) {
    const EndedProcess dead = MakeEndedProcess();
    tlvr::ProcessHandles progress = StartProcess(Quoted(BinPath(L"progress.exe")) + L" C:\\nothing.ini");
    tlvr::ProcessHandles sameImageLaterStamp = StartProcess(Quoted(BinPath(L"progress.exe")) + L" C:\\nothing.ini");
    tlvr::ProcessHandles client = StartProcess(Quoted(BinPath(L"tlvrclient.exe")));
    ASSERT_TRUE(progress.process && sameImageLaterStamp.process && client.process);
    tlvr::ProcessStamp reused = tlvr::StampOfProcess(sameImageLaterStamp.process.get());
    reused.created -= 1;  // as a record of a process that had that number before
    const std::wstring job = jobs_ + L"\\job_1.ini";  // no file: reported once its helpers are ended
    ASSERT_TRUE(tlvr::WriteInFlightRecord(
        U(job), Record(tlvr::JobStage::HandingOver, dead.stamp,
                       {tlvr::StampOfProcess(progress.process.get()), reused, tlvr::StampOfProcess(client.process.get())})));

    Listener listener;
    StartAgent();
    ASSERT_TRUE(listener.WaitForRecords(1, 30000));
    EXPECT_EQ(::WaitForSingleObject(progress.process.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(::WaitForSingleObject(sameImageLaterStamp.process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(::WaitForSingleObject(client.process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // The record goes right after the report.
    EXPECT_TRUE(WaitFor([&] { return RecordedJobs().empty(); }, 10000));
    ::TerminateProcess(sameImageLaterStamp.process.get(), 0);
    ::TerminateProcess(client.process.get(), 0);
}

// The agent is ended while its preprocessor hangs: the next start ends that
// preprocessor and carries the job again; the user's later jobs go through.
TEST_F(RecoveryTest, AgentEndedMidJobLeavesItToTheNextStart) {
    ASSERT_TRUE(::CopyFileW(BinPath(L"preprocess_test.exe").c_str(), BinPath(L"preprocess.exe").c_str(), FALSE));
    ::SetEnvironmentVariableW(L"TALVERIN_TEST_PREPROCESS", L"hang");
    StartAgent();
    ASSERT_EQ(harness::Run(Quoted(BinPath(L"vpsubmit.exe")) + L" --dir " + Quoted(jobs_) + L" " + Quoted(input_)), 0u);
    const std::u16string job = U(JobFile(1));
    std::optional<tlvr::InFlightRecord> record;
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::optional<std::u16string> text = tlvr::ReadInFlightRecord(job);
            record = text ? tlvr::ParseInFlightRecord(*text) : std::nullopt;
            return record && !record->helpers.empty();
        },
        20000));
    EXPECT_EQ(record->stage, tlvr::JobStage::Taken);
    EXPECT_EQ(record->agent, tlvr::StampOfProcess(agent_.process.get()));
    tlvr::UniqueKernelHandle hung(::OpenProcess(SYNCHRONIZE, FALSE, record->helpers[0].pid));
    ASSERT_TRUE(hung);
    ::TerminateProcess(agent_.process.get(), 1);  // a crash, a log-off
    WaitExit(agent_, 10000);
    agent_ = {};
    // The helper's job object ends the hung preprocessor with the agent; the
    // next start would end it from the record where that could not be made.
    EXPECT_EQ(::WaitForSingleObject(hung.get(), 10000), static_cast<DWORD>(WAIT_OBJECT_0));

    ::SetEnvironmentVariableW(L"TALVERIN_TEST_PREPROCESS", L"cancel");
    StartAgent();
    ASSERT_TRUE(WaitForLogEntry(L"Jobs left in flight: 1 of 1 taken up.", 1, 30000));
    EXPECT_EQ(CountEntries(L"Print job taken up again after its agent ended (taken). JobID=1"), 1u);
    EXPECT_TRUE(RecordedJobs().empty());
    EXPECT_EQ(JobString(JobFile(1), L"Document", L"PreprocessingResult"), L"cancel");

    ASSERT_EQ(harness::Run(Quoted(BinPath(L"vpsubmit.exe")) + L" --dir " + Quoted(jobs_) + L" " + Quoted(input_)), 0u);
    EXPECT_TRUE(WaitForLogEntry(JobIdLine(2), 1, 20000));
    EXPECT_TRUE(WaitFor([&] { return RecordedJobs().empty(); }, 20000));
    EXPECT_FALSE(ValueExists(HKEY_LOCAL_MACHINE, kKey, CurrentUserName()));
}

// The kill event ends an agent in the middle of a job: the job's helpers end
// with it, and its record stays for the next start.
TEST_F(RecoveryTest, KillEventEndsTheHelpersOfUnfinishedJobs) {
    ASSERT_TRUE(::CopyFileW(BinPath(L"preprocess_test.exe").c_str(), BinPath(L"preprocess.exe").c_str(), FALSE));
    ::SetEnvironmentVariableW(L"TALVERIN_TEST_PREPROCESS", L"hang");
    StartAgent();
    ASSERT_EQ(harness::Run(Quoted(BinPath(L"vpsubmit.exe")) + L" --dir " + Quoted(jobs_) + L" " + Quoted(input_)), 0u);
    std::optional<tlvr::InFlightRecord> record;
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::optional<std::u16string> text = tlvr::ReadInFlightRecord(U(JobFile(1)));
            record = text ? tlvr::ParseInFlightRecord(*text) : std::nullopt;
            return record && !record->helpers.empty();
        },
        20000));
    tlvr::UniqueKernelHandle hung(::OpenProcess(SYNCHRONIZE, FALSE, record->helpers[0].pid));
    ASSERT_TRUE(hung);
    StopAgent();
    EXPECT_EQ(::WaitForSingleObject(hung.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(RecordedJobs(), std::vector<std::wstring>{JobFile(1)});
}

// An agent that ended after it recorded a job but before it removed the
// value: the job is carried once, from its record, and the value goes.
TEST_F(RecoveryTest, ValueOfAJobAlreadyInFlightIsNotCarriedTwice) {
    const EndedProcess dead = MakeEndedProcess();
    const std::wstring job = StoredJob(1);
    ASSERT_TRUE(tlvr::WriteInFlightRecord(U(job), Record(tlvr::JobStage::Taken, dead.stamp)));
    StartAgent();
    ASSERT_TRUE(WaitForLogEntry(L"Jobs left in flight: 1 of 1 taken up.", 1, 60000));
    ASSERT_TRUE(WaitFor([&] { return !Received().empty(); }, 30000));
    EXPECT_EQ(Received(), std::vector<std::wstring>{job});
    EXPECT_FALSE(ValueExists(HKEY_LOCAL_MACHINE, kKey, CurrentUserName()));
    EXPECT_EQ(CountEntries(JobIdLine(1)), 0u);  // never picked up from the value
    EXPECT_TRUE(RecordedJobs().empty());
}

// A printer side that ended after it stored its job but before it set the
// event: the running agent takes the job up within a bound, and the user's
// next job goes through as usual.
TEST_F(RecoveryTest, JobLeftWithoutItsEventIsTakenUpWhileTheAgentRuns) {
    Listener listener;
    ASSERT_NO_FATAL_FAILURE(StartAgentLookingEvery(L"500"));
    const std::wstring left = StoredJob(1);
    ASSERT_TRUE(WaitFor([&] { return !Received().empty(); }, 30000));
    EXPECT_EQ(Received(), std::vector<std::wstring>{left});
    EXPECT_EQ(CountEntries(L"Print job left without its event was taken up."), 1u);
    EXPECT_FALSE(ValueExists(HKEY_LOCAL_MACHINE, kKey, CurrentUserName()));

    ASSERT_EQ(harness::Run(Quoted(BinPath(L"vpsubmit.exe")) + L" --wait 20 --dir " + Quoted(jobs_) + L" " +
                         Quoted(input_)),
              0u);
    ASSERT_TRUE(WaitFor([&] { return Received().size() >= 2; }, 30000));
    EXPECT_EQ(Received(), (std::vector<std::wstring>{left, JobFile(2)}));
    EXPECT_TRUE(WaitFor([&] { return RecordedJobs().empty(); }, 20000));
    ASSERT_TRUE(listener.Settle());
    EXPECT_TRUE(listener.Records().empty());
}

// Jobs stored and signalled in a burst are taken by their events' threads:
// a look for left jobs, even a frequent one, never takes one from under such
// a thread (which would then find its value gone and report it).
TEST_F(RecoveryTest, SignalledJobsInABurstAreNeverTakenFromTheirThreads) {
    Listener listener;
    ASSERT_NO_FATAL_FAILURE(StartAgentLookingEvery(L"200"));
    constexpr int kProducers = 10;
    std::vector<tlvr::ProcessHandles> producers;
    for (int i = 0; i < kProducers; ++i)
        producers.push_back(StartProcess(Quoted(BinPath(L"vpsubmit.exe")) + L" --dir " + Quoted(jobs_) + L" " +
                                         Quoted(input_)));
    for (tlvr::ProcessHandles& producer : producers) EXPECT_EQ(WaitExit(producer, 120000), 0u);
    ASSERT_TRUE(WaitFor([&] { return Received().size() >= static_cast<std::size_t>(kProducers); }, 120000));
    std::vector<std::wstring> received = Received();
    std::sort(received.begin(), received.end());
    std::vector<std::wstring> expected;
    for (int id = 1; id <= kProducers; ++id) expected.push_back(JobFile(id));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(received, expected);
    EXPECT_EQ(CountEntries(L"Print job left without its event was taken up."), 0u);
    ASSERT_TRUE(listener.Settle());
    EXPECT_TRUE(listener.Records().empty());
}

// A shared job that this agent may not take stays in its value: it is looked
// at once when the look for left jobs finds it, not again and again, and not
// reported. (A job file made by another user is such a job; Wine keeps no file
// owners, so here it is a job whose carrier, this test, still runs.) The
// user's own jobs go on meanwhile.
TEST_F(RecoveryTest, SharedJobThisAgentMayNotTakeStaysInItsValue) {
    ASSERT_EQ(harness::Run(Quoted(BinPath(L"vpsubmit.exe")) + L" --to shared --no-signal --dir " + Quoted(jobs_) + L" " +
                         Quoted(input_)),
              0u);
    const std::wstring carried = JobFile(1);
    ASSERT_TRUE(tlvr::WriteInFlightRecord(U(carried), Record(tlvr::JobStage::Taken, tlvr::ThisProcessStamp())));
    const std::wstring notTaken = L"Print job was taken by another thread.";

    Listener listener;
    ASSERT_NO_FATAL_FAILURE(StartAgentLookingEvery(L"200", L"Jobs left in flight: 0 of 1 taken up."));
    // Once at start-up, once by the look for left jobs, then no more.
    ASSERT_TRUE(WaitForLogEntry(notTaken, 2, 10000));
    EXPECT_FALSE(WaitFor([&] { return CountEntries(notTaken) > 2; }, 2000));
    EXPECT_EQ(CountEntries(L"Print job left without its event was taken or replaced meanwhile; nothing to take up."), 0u);

    ASSERT_EQ(harness::Run(Quoted(BinPath(L"vpsubmit.exe")) + L" --wait 20 --dir " + Quoted(jobs_) + L" " +
                         Quoted(input_)),
              0u);
    ASSERT_TRUE(WaitFor([&] { return !Received().empty(); }, 30000));
    EXPECT_EQ(Received(), std::vector<std::wstring>{JobFile(2)});
    EXPECT_EQ(CountEntries(notTaken), 2u);
    EXPECT_EQ(CountEntries(JobIdLine(1)), 0u);
    EXPECT_TRUE(ValueExists(HKEY_LOCAL_MACHINE, kKey, L"Shared"));
    EXPECT_TRUE(WaitFor([&] { return RecordedJobs() == std::vector<std::wstring>{carried}; }, 20000));
    ASSERT_TRUE(listener.Settle());
    EXPECT_TRUE(listener.Records().empty());

    tlvr::RemoveInFlightRecord(U(carried));
    tlvr::UniqueKey key;
    ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey.c_str(), 0, KEY_SET_VALUE, key.put()), ERROR_SUCCESS);
    ::RegDeleteValueW(key.get(), L"Shared");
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
    return harness::Run(Quoted(BinPath(L"vpsubmit.exe")) + L" --no-signal --dir " + Quoted(jobs) + L" " + Quoted(input));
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
    tlvr::ProcessHandles producer = StartProcess(Quoted(BinPath(L"vpsubmit.exe")) + L" --no-signal --dir " +
                                                 Quoted(jobs) + L" " + Quoted(input));
    ASSERT_TRUE(WaitFor([&] { return FileExists(jobs + L"\\job_1_p0002.emf.~vpsubmit"); }, 30000));
    ::TerminateProcess(producer.process.get(), 1);
    WaitExit(producer, 10000);
    EXPECT_FALSE(FileExists(jobs + L"\\job_1_p0001.emf"));  // nothing under a name a job uses
    EXPECT_EQ(JobString(jobs + L"\\job_1.ini", L"EMF", L"Count"), L"");
    EXPECT_FALSE(ValueExists(HKEY_LOCAL_MACHINE, L"Software\\TALVERIN", CurrentUserName()));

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
