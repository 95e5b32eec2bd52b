// faultrun.exe: the fault test. Runs jobs through the real programs
// (vpsubmit -> vpagent -> preprocessor, progress.exe and tlvrdisp -> client)
// and ends one process of the road abruptly at a set point of each job:
//
//   agent before pickup       the agent is not running when the job is stored
//                             (its signal is missed); then it is started
//   agent after pickup        the agent is ended while the preprocessor runs
//   agent in conversion       the agent is ended while the converter runs
//   agent in hand-over        the agent is ended while the client receives
//                             the job (each transfer mode)
//   converter ended           the converter is ended before it wrote anything,
//                             or inside its work (after its first text file)
//   client ended              the client is ended as the job arrives, before
//                             it read it (each transfer mode)
//   preprocessor hung         the preprocessor never ends; after the agent's
//                             chance to end it (--preprocessor-wait), the test
//                             ends it
//   producer ended            vpsubmit is ended half-way (job file reserved,
//                             first page written, job file written)
//   agent ended by its job    the converter ends the agent at each of the
//                             job's starts; the agent is started again each
//                             time, and twice more once the job was reported
//   random kills              the agent is killed at a moment of each job
//                             drawn from the seed (--kills jobs, copy-data
//                             mode, stored without the event) and started
//                             again
//   stored again              the job's path is stored once more while the
//                             job is in flight and again after its delivery
//   late event                the job is stored without the event, the agent
//                             takes it through the store's change notice, and
//                             the event comes later: while the job is in
//                             flight, or after its delivery
//   power cut                 every Wine process of the prefix and its server
//                             killed at once, in a burst of jobs and after a
//                             delivery (power_cut.cpp; needs scripts/fault.sh)
//
// Every ended process gets the exit code of a crash. An agent that was ended
// is started again, and each job is waited for (bounded) until it reached the
// client or was reported and the agent is idle again. After the jobs of a
// point one more job is printed: the next job must work. Per point it prints
// the jobs, how many of them met their fault, and how many were delivered once,
// reported (a broadcast in message mode, not delivered), lost silently,
// delivered twice, delivered broken without a report (no text, a missing,
// cut or empty text file while the producer printed text), falsely reported
// (0xF005, "no job", for a job that was delivered; at the late-event and
// stored-again points any 0xF005 at all), unmade (the producer was ended
// before it stored the job, or refused it), taken back (a power cut took back
// the value of a job no agent had claimed yet: the printer side must store it
// again), what was left behind (pages of delivered jobs and files of jobs
// nobody was told of, helper processes, suspended or not, job values and any
// other value under HKLM/HKCU\Software\TALVERIN that is not a setting, job
// records without an end), whether the next job worked, and whether the
// point's own demands held (checks).
//
//   faultrun.exe [--jobs N] [--cuts N] [--burst N] [--kills N] [--seed N]
//                [--points LIST] [--settle MS] [--preprocessor-wait MS]
//                [--registry FILE] [--resume] [--strict]
//
// LIST is a comma-separated choice of point names (as printed; all by
// default, the power cuts only with --registry, the Wine registry file as a
// Windows path, which scripts/fault.sh gives). --resume goes on after a power
// cut from the state the run left in C:\tlvr_fault. With --strict the exit
// code is 1 when any point failed.
#include "fault.h"

#include "harness/agent.h"
#include "harness/events.h"
#include "harness/files.h"
#include "harness/printer.h"
#include "harness/processes.h"
#include "harness/registry.h"
#include "harness/watchers.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>

using namespace harness;
using namespace fault;

namespace {

const Point kPoints[] = {
    {"agent-before-pickup", Fault::AgentBeforePickup, 0},
    {"agent-after-pickup", Fault::AgentAfterPickup, 0},
    {"agent-in-conversion", Fault::AgentInConversion, 0},
    {"agent-in-handover-commandline", Fault::AgentInHandover, 0},
    {"agent-in-handover-copydata", Fault::AgentInHandover, 1},
    {"agent-in-handover-clipboard", Fault::AgentInHandover, 2},
    {"converter-ended", Fault::ConverterEnded, 0},
    {"client-ended-commandline", Fault::ClientEnded, 0},
    {"client-ended-copydata", Fault::ClientEnded, 1},
    {"client-ended-clipboard", Fault::ClientEnded, 2},
    {"preprocessor-hung", Fault::PreprocessorHung, 0},
    {"producer-ended", Fault::ProducerEnded, 0},
    {"agent-ended-by-job", Fault::JobEndsAgent, 0},
    {"random-kills", Fault::RandomKills, 1},
    {"stored-again", Fault::StoredAgain, 0},
    {"late-event", Fault::LateEvent, 0},
    {"power-cut-burst", Fault::PowerCutBurst, 0},
    {"power-cut-after-delivery", Fault::PowerCutAfterDelivery, 0},
};

// A job that ends its agent is given up after this many agents ended.
constexpr size_t kMostConversions = 3;
// How often the agent is started again at most for a job that ends it.
constexpr int kMostStarts = 6;
// Starts of the agent after such a job was reported: none may take it up.
constexpr int kLaterStarts = 2;

// ---------------------------------------------------------------- the run's state
//
// Files that outlive a power cut, so that the run started again goes on:
// state.txt ("idle N", "jobms N", "seed N", "done POINT passed|failed"), the
// finished points' notes and the codes of their reports.

const std::wstring kState = kRoot + L"\\state.txt";
const std::wstring kNotes = kRoot + L"\\notes.txt";
const std::wstring kCodes = kRoot + L"\\codes.txt";

struct RunState {
    std::map<std::string, bool> done;  // point name: passed
};

RunState LoadState() {
    RunState state;
    for (const std::string& line : ReadLines(kState)) {
        std::istringstream in(line);
        std::string word, value, verdict;
        in >> word >> value >> verdict;
        if (word == "idle") g_idleThreads = std::stol(value);
        else if (word == "jobms") g_jobMs = static_cast<DWORD>(std::stoul(value));
        else if (word == "seed") g_options.seed = static_cast<unsigned>(std::stoul(value));
        else if (word == "done") state.done[value] = verdict == "passed";
    }
    return state;
}

// ---------------------------------------------------------------- jobs one at a time

size_t ExpectedJobs(const Point& point) {
    switch (point.fault) {
    case Fault::RandomKills:
        return static_cast<size_t>(g_options.kills);
    case Fault::PowerCutBurst:
        return static_cast<size_t>(g_options.cuts) * static_cast<size_t>(g_options.burst);
    case Fault::PowerCutAfterDelivery:
        return static_cast<size_t>(g_options.cuts) * static_cast<size_t>(g_options.jobs);
    default:
        return static_cast<size_t>(g_options.jobs);
    }
}

struct Job {
    std::wstring dir;
    std::wstring jobFile;    // empty: the producer made none
    DWORD producerExit = 0;  // kCrash: ended by the test
    bool faultMet = false;   // the process was ended at the point
    std::string note;
    size_t reportsFrom = 0, reportsTo = 0;
    // A job that ends its agent: converter starts until it was reported, and
    // after the later starts of the agent; its files after all that.
    size_t conversions = 0, conversionsLater = 0;
    bool filesKept = true;
};

class PointRun {
public:
    PointRun(const Point& point, Listener& reports, const std::wstring& printed, size_t index)
        : point_(point),
          reports_(reports),
          printed_(printed),
          dir_(kRoot + L"\\" + Widen(point.name)),
          random_(g_options.seed * 104729u + static_cast<unsigned>(index)) {}

    Outcome Run() {
        ::CreateDirectoryW(dir_.c_str(), nullptr);
        Configure(point_);
        if (!StartAgent(agent_)) {
            Outcome outcome;
            outcome.details.push_back("the agent did not start");
            return outcome;
        }
        (void)Deliveries(&emptyBefore_);
        pointReportsFrom_ = reports_.Records().size();
        std::vector<Job> jobs;
        for (size_t i = 0; i < ExpectedJobs(point_); ++i) jobs.push_back(RunJob(static_cast<int>(i)));
        Outcome outcome = Evaluate(jobs);
        outcome.nextJobWorks = NextJob();
        if (!outcome.nextJobWorks) outcome.details.push_back("next job: " + nextFailure_);
        reports_.Settle();
        CountPointReports(outcome);
        LeftBehind(jobs, outcome);
        CleanUpPoint(agent_);
        return outcome;
    }

private:
    std::wstring JobDir(int i) const {
        if (point_.fault == Fault::ProducerEnded) return dir_ + L"\\jobs";
        return dir_ + L"\\" + std::to_wstring(i);
    }

    Job RunJob(int i) {
        Job job;
        job.dir = JobDir(i);
        ::CreateDirectoryW(job.dir.c_str(), nullptr);
        job.reportsFrom = reports_.Records().size();
        switch (point_.fault) {
        case Fault::ProducerEnded:
            RunProducerFault(job, i);
            break;
        case Fault::JobEndsAgent:
            RunJobEndsAgent(job);
            break;
        case Fault::RandomKills:
            RunRandomKill(job);
            break;
        case Fault::StoredAgain:
            RunStoredAgain(job);
            break;
        case Fault::LateEvent:
            RunLateEvent(job, i);
            break;
        default:
            RunFault(job, i);
            break;
        }
        Settle(job);
        job.reportsTo = reports_.Records().size();
        Disarm();
        return job;
    }

    // The producer, waited for: most faults strike after it stored the job.
    // Its job is the job file it made in the job's folder.
    DWORD Produce(Job& job, bool signal = true) {
        const std::map<std::wstring, std::uint64_t> before = FileStamps(job.dir, L"job_*.ini");
        tlvr::ProcessHandles producer = StartProcess(ProducerLine(job.dir, signal));
        const DWORD exitCode = WaitExit(producer, 60000);
        job.jobFile = NewJobFile(job.dir, before);
        return exitCode;
    }

    void RunFault(Job& job, int i) {
        Held held;
        switch (point_.fault) {
        case Fault::AgentBeforePickup:
            KillAgent(agent_);
            job.producerExit = Produce(job, false);
            job.faultMet = job.producerExit == 0;
            StartAgent(agent_);
            break;
        case Fault::AgentAfterPickup:
            Arm(L"preprocess", "hold");
            job.producerExit = Produce(job);
            if ((job.faultMet = WaitHeld(L"preprocess", held))) {
                KillAgent(agent_);
                StartAgent(agent_);
            }
            break;
        case Fault::AgentInConversion:
            Arm(L"converter", "hold");
            job.producerExit = Produce(job);
            if ((job.faultMet = WaitHeld(L"converter", held))) {
                KillAgent(agent_);
                Release(held.processId);  // a converter goes on without its agent
                StartAgent(agent_);
            }
            break;
        case Fault::AgentInHandover:
            Arm(L"client", "hold");
            job.producerExit = Produce(job);
            if ((job.faultMet = WaitHeld(L"client", held))) {
                KillAgent(agent_);
                Release(held.processId);  // the client goes on reading
                StartAgent(agent_);
            }
            break;
        case Fault::ConverterEnded:
            // Before it wrote anything, or once its first text file is there.
            Arm(L"converter", i % 2 == 0 ? "hold" : "mid");
            job.producerExit = Produce(job);
            if (WaitHeld(L"converter", held)) {
                if (held.childId == 0) {
                    job.faultMet = EndProcess(held.processId, kCrash);
                } else {
                    WaitFor([&] { return !FilesIn(job.dir, L"*.txt").empty() || !ProcessRunning(held.childId); },
                            20000);
                    job.faultMet = EndProcess(held.childId, kCrash);
                }
            }
            break;
        case Fault::ClientEnded:
            Arm(L"client", "hold");
            job.producerExit = Produce(job);
            if (WaitHeld(L"client", held)) job.faultMet = EndProcess(held.processId, kCrash);
            break;
        case Fault::PreprocessorHung:
            Arm(L"preprocess", "hold");
            job.producerExit = Produce(job);
            if ((job.faultMet = WaitHeld(L"preprocess", held))) {
                // The agent's chance to end it itself; then the test does.
                const bool byAgent =
                    WaitFor([&] { return !ProcessRunning(held.processId); }, g_options.preprocessorWait);
                job.note = byAgent ? "the agent ended the preprocessor" : "the test ended the preprocessor";
                EndProcess(held.processId, kCrash);
            }
            break;
        default:
            break;
        }
    }

    // vpsubmit ended once its first file is there, once a second one is (a
    // page, or the job file), or once the job file lists the pages. Its job is the job file that
    // came new into the shared folder.
    void RunProducerFault(Job& job, int i) {
        const std::map<std::wstring, std::uint64_t> before = FileStamps(job.dir);
        auto NewFiles = [&] {
            size_t n = 0;
            for (const auto& [name, stamp] : FileStamps(job.dir)) {
                const auto found = before.find(name);
                n += found == before.end() || found->second != stamp;
            }
            return n;
        };
        auto newJobFile = [&] { return NewJobFile(job.dir, before); };
        tlvr::ProcessHandles producer = StartProcess(ProducerLine(job.dir, true));
        const int stage = i % 3;
        const ULONGLONG start = ::GetTickCount64();
        while (::GetTickCount64() - start < 30000 && ::WaitForSingleObject(producer.process.get(), 0) == WAIT_TIMEOUT) {
            const std::wstring file = newJobFile();
            const bool there = stage == 0   ? NewFiles() >= 1
                               : stage == 1 ? NewFiles() >= 2
                                            : !file.empty() && !JobString(file, L"EMF", L"Count").empty();
            if (there) {
                job.faultMet = ::TerminateProcess(producer.process.get(), kCrash) != FALSE;
                break;
            }
            ::Sleep(1);
        }
        job.producerExit = WaitExit(producer, 60000);
        job.jobFile = newJobFile();
    }

    // The stand-in converter ends the agent at every start of the job; each
    // ended agent is started again, until the job is reported (or not ended
    // any more), and then twice more, in order, to see that none takes the
    // job up again.
    void RunJobEndsAgent(Job& job) {
        ArmStanding(L"converter", "end-agent");
        job.producerExit = Produce(job);
        auto givenUp = [&] {
            const std::vector<Broadcast> all = reports_.Records();
            return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(std::min(job.reportsFrom, all.size())),
                               all.end(), [](const Broadcast& b) { return b.wParam == 0xF010; });
        };
        for (int start = 0; start < kMostStarts; ++start) {
            WaitFor([&] { return AgentEnded(agent_) || givenUp() || Delivered(job.jobFile) > 0; }, kNextJobWait);
            if (!AgentEnded(agent_)) break;
            RestartAgent(agent_);
        }
        job.conversions = StandingRuns(L"converter");
        job.faultMet = job.conversions > 0;
        Settle(job);
        for (int later = 0; later < kLaterStarts; ++later) {
            StopAgent(agent_);
            StartAgent(agent_);
            WaitFor([&] { return AgentIdle(agent_); }, 15000);
        }
        job.conversionsLater = StandingRuns(L"converter");
        job.filesKept = JobFilesKept(job.jobFile);
        job.note = "converted " + std::to_string(job.conversions) + "x";
    }

    // The agent killed at a moment of the job drawn from the seed, from the
    // producer's start to about when a job reaches the client: at first the
    // warm-up job's length, later the moment of the last kill that came
    // after its job's delivery. The job is stored without the event, so that
    // a producer that finds no agent does not refuse it: the agent, started
    // again, takes it from the store.
    void RunRandomKill(Job& job) {
        if (!killWindow_) killWindow_ = std::max<DWORD>(g_jobMs, 500);
        const DWORD moment = std::uniform_int_distribution<DWORD>(0, killWindow_)(random_);
        const std::map<std::wstring, std::uint64_t> before = FileStamps(job.dir, L"job_*.ini");
        tlvr::ProcessHandles producer = StartProcess(ProducerLine(job.dir, false));
        ::Sleep(moment);
        const bool deliveredBefore = Delivered(job.dir + L"\\job_1.ini") > 0;
        KillAgent(agent_);
        StartAgent(agent_);
        job.producerExit = WaitExit(producer, 60000);
        job.jobFile = NewJobFile(job.dir, before);
        job.faultMet = !deliveredBefore;
        job.note = "killed " + std::to_string(moment) + " ms after its producer started" +
                   (deliveredBefore ? ", after its delivery" : "");
        if (deliveredBefore) killWindow_ = std::max<DWORD>(moment, 300);
    }

    // Stores the path again, with the event, as a printer side that stores a
    // job twice; true once the agent removed the second value.
    bool StoreAgain(const std::wstring& jobFile) {
        if (!StoreJobValueAgain(jobFile)) return false;
        SetNamedEvent(UserPrintEventName());
        return WaitFor([&] { return !JobValuePaths().count(jobFile) && !EventSignalled(UserPrintEventName()); }, 15000);
    }

    void RunStoredAgain(Job& job) {
        Arm(L"preprocess", "hold");
        job.producerExit = Produce(job);
        Held held;
        if (!WaitHeld(L"preprocess", held)) return;
        const bool inFlight = StoreAgain(job.jobFile);
        Release(held.processId);
        WaitFor([&] { return Delivered(job.jobFile) > 0 && AgentIdle(agent_); }, g_options.settle);
        const bool afterDelivery = StoreAgain(job.jobFile);
        job.faultMet = inFlight && afterDelivery;
        if (!inFlight) job.note = "the store while in flight was not taken away";
        if (!afterDelivery)
            job.note += (job.note.empty() ? "" : "; ") + std::string("the store after delivery was not taken away");
    }

    // Even jobs get their late event while held at the preprocessor, odd
    // ones after their delivery.
    void RunLateEvent(Job& job, int i) {
        const bool inFlight = i % 2 == 0;
        if (inFlight) Arm(L"preprocess", "hold");
        job.producerExit = Produce(job, false);
        Held held;
        const bool taken = inFlight
                               ? WaitHeld(L"preprocess", held)
                               : WaitFor([&] { return Delivered(job.jobFile) > 0 && AgentIdle(agent_); }, kNextJobWait);
        if (!taken) return;
        SetNamedEvent(UserPrintEventName());
        job.faultMet = WaitFor([] { return !EventSignalled(UserPrintEventName()); }, 10000);
        if (inFlight) Release(held.processId);
        job.note = inFlight ? "event while in flight" : "event after delivery";
    }

    bool Settled(const Job& job) const {
        const bool outcome = Delivered(job.jobFile) > 0 || reports_.Records().size() > job.reportsFrom;
        if (point_.fault == Fault::ProducerEnded && job.producerExit != 0)
            return (outcome || !JobValuePaths().count(job.jobFile)) && AgentIdle(agent_);
        // A producer that refused the job handed nothing over.
        if (job.producerExit != 0) return AgentIdle(agent_);
        return outcome && AgentIdle(agent_);
    }

    // Until the job reached the client or was reported and the agent is
    // idle again, or the bound runs out.
    void Settle(const Job& job) {
        WaitFor([&] { return Settled(job); }, g_options.settle);
    }

    Outcome Evaluate(const std::vector<Job>& jobs) {
        Outcome o;
        const std::vector<Broadcast> all = reports_.Records();
        const std::map<std::wstring, int> seen = Deliveries(&o.emptyHandovers);
        o.emptyHandovers -= emptyBefore_;
        o.jobs = jobs.size();
        for (size_t n = 0; n < jobs.size(); ++n) {
            const Job& job = jobs[n];
            const std::string name = "job " + std::to_string(n + 1);
            o.faults += job.faultMet;
            const auto found = job.jobFile.empty() ? seen.end() : seen.find(job.jobFile);
            const int delivered = found == seen.end() ? 0 : found->second;
            std::string codes;
            size_t noJob = 0, givenUp = 0;
            for (size_t r = job.reportsFrom; r < job.reportsTo && r < all.size(); ++r) {
                char code[32];
                std::snprintf(code, sizeof code, " 0x%llX", static_cast<unsigned long long>(all[r].wParam));
                codes += code;
                noJob += all[r].wParam == 0xF005;
                givenUp += all[r].wParam == 0xF010;
            }
            const bool reported = !codes.empty();
            const bool producerEnded = point_.fault == Fault::ProducerEnded && job.producerExit == kCrash;
            std::string what;
            if (delivered > 0) {
                if (delivered == 1) ++o.once;
                else ++o.twice;
                const bool whole = TextWhole(job.jobFile, printed_);
                if (!whole && !reported) ++o.broken;
                if (noJob > 0) ++o.falseReports;
                what = "delivered " + std::to_string(delivered) + "x" + (whole ? "" : ", text not whole");
            } else if (reported) {
                ++o.reported;
                what = "reported";
            } else if (producerEnded && !job.jobFile.empty() && JobValuePaths().count(job.jobFile)) {
                ++o.lost;
                what = "LOST (the producer was ended after it stored the job value; nobody took it)";
            } else if (producerEnded) {
                ++o.unmade;
                what = job.jobFile.empty() || !FileExists(job.jobFile) ? "producer ended before a job was made"
                                                                       : "producer ended before the hand-over";
            } else if (job.producerExit != 0) {
                ++o.refused;
                what = "refused by the producer (exit " + std::to_string(job.producerExit) + ")";
            } else if (job.jobFile.empty()) {
                ++o.lost;
                what = "LOST (the producer said it stored a job, but no job file came)";
            } else {
                ++o.lost;
                what = "LOST";
            }
            if (reported) what += ", reports" + codes;
            if (!job.faultMet) what += " (fault not met)";
            if (!job.note.empty()) what += " (" + job.note + ")";
            o.details.push_back(name + ": " + what);
            if (point_.fault == Fault::JobEndsAgent && job.faultMet) {
                if (job.conversions > kMostConversions)
                    o.failures.push_back(name + " was converted " + std::to_string(job.conversions) + " times");
                if (givenUp != 1)
                    o.failures.push_back(name + " was reported as given up " + std::to_string(givenUp) + " times");
                if (job.conversionsLater != job.conversions)
                    o.failures.push_back(name + " was taken up again at a later start of the agent");
                if (!job.filesKept) o.failures.push_back(name + ": its files were not kept");
            }
        }
        return o;
    }

    // At the points of late and repeated stores a "no job" report is false
    // whenever it comes, also after the job's own wait.
    void CountPointReports(Outcome& o) {
        const std::vector<Broadcast> all = reports_.Records();
        size_t noJob = 0;
        for (size_t r = pointReportsFrom_; r < all.size(); ++r) {
            ++o.codes[all[r].wParam];
            noJob += all[r].wParam == 0xF005;
        }
        if (point_.fault == Fault::LateEvent || point_.fault == Fault::StoredAgain)
            o.falseReports = std::max(o.falseReports, noJob);
    }

    bool NextJob() {
        const std::wstring dir = point_.fault == Fault::ProducerEnded ? dir_ + L"\\jobs" : dir_ + L"\\next";
        return NextJobWorks(dir, agent_, printed_, next_, nextFailure_);
    }

    // Files of jobs that nobody was told of, pages of delivered jobs, the
    // producers' leftovers; values, records and helper processes.
    void LeftBehind(const std::vector<Job>& jobs, Outcome& o) {
        const std::map<std::wstring, int> seen = Deliveries();
        auto deliveredOrReported = [&](const Job& job) {
            return (!job.jobFile.empty() && seen.count(job.jobFile)) || job.reportsTo > job.reportsFrom;
        };
        if (point_.fault == Fault::ProducerEnded) {
            // In the shared folder only the files of delivered or reported
            // jobs may stay: their job file and its text files.
            std::set<std::wstring> kept;
            std::vector<std::wstring> keptJobs;
            for (const Job& job : jobs)
                if (deliveredOrReported(job)) keptJobs.push_back(job.jobFile);
            if (!next_.empty()) keptJobs.push_back(next_);
            for (const std::wstring& jobFile : keptJobs) {
                const std::wstring name = jobFile.substr(jobFile.find_last_of(L'\\') + 1);
                kept.insert(name);
                const std::wstring stem = name.substr(0, name.size() - 4);
                for (const std::wstring& text : FilesIn(dir_ + L"\\jobs", stem + L"_*.txt")) kept.insert(text);
                for (const std::wstring& text : FilesIn(dir_ + L"\\jobs", stem + L".txt")) kept.insert(text);
            }
            for (const std::wstring& name : FilesIn(dir_ + L"\\jobs")) o.filesLeft += !kept.count(name);
        } else {
            for (const Job& job : jobs) {
                if (!deliveredOrReported(job)) o.filesLeft += FilesIn(job.dir).size();
                else if (seen.count(job.jobFile)) o.filesLeft += FilesIn(job.dir, L"*.emf").size();
            }
        }
        LeftBehindEverywhere(o);
    }

    const Point& point_;
    Listener& reports_;
    const std::wstring& printed_;
    const std::wstring dir_;
    std::mt19937 random_;
    Agent agent_;
    std::wstring next_;
    std::string nextFailure_;
    size_t emptyBefore_ = 0;
    size_t pointReportsFrom_ = 0;
    DWORD killWindow_ = 0;  // kills are drawn from 0 to this many ms after the producer's start
};

// ---------------------------------------------------------------- set-up

bool CopyProgram(const std::wstring& from, const std::wstring& to) {
    if (::CopyFileW(BinPath(from).c_str(), (kBin + L"\\" + to).c_str(), FALSE)) return true;
    std::printf("cannot copy %ls (error %lu)\n", from.c_str(), ::GetLastError());
    return false;
}

// A program folder of the test's own: the agent and its helpers, with
// stand-ins that can be held at a point in front of the preprocessor slot and
// the real converter.
bool SetUpPrograms() {
    ::CreateDirectoryW(kBin.c_str(), nullptr);
    ::CreateDirectoryW(kArms.c_str(), nullptr);
    return CopyProgram(L"vpagent.exe", L"vpagent.exe") && CopyProgram(L"tlvr.lng", L"tlvr.lng") &&
           CopyProgram(L"progress.exe", L"progress.exe") && CopyProgram(L"tlvrdisp.exe", L"tlvrdisp_real.exe") &&
           CopyProgram(L"hang_converter.exe", L"tlvrdisp.exe") &&
           CopyProgram(L"preprocess_test.exe", L"preprocess.exe");
}

void SetUpSettings() {
    ResetSettings();
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Log", 1);
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Message Mode", 1);
    SetDword(HKEY_LOCAL_MACHINE, kKey + L"\\Defaults", L"TXT: Enabled", 1);
    SetString(HKEY_LOCAL_MACHINE, kKey, L"Target Window Class", kClientClass);
    SetString(HKEY_LOCAL_MACHINE, kKey, L"Clipboard Format", L"TALVERIN job");
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Message ID", 0x8000);
}

// A letter of a few pages, so that a converter can be met inside its work.
std::wstring Letter() {
    std::wstring text = L"Dear client,\r\n";
    for (int i = 1; i <= 150; ++i)
        text += L"line " + std::to_wstring(i) + L" of a letter of the fault test, long enough to fill a line.\r\n";
    return text + L"Yours faithfully\r\n";
}

// The agent's thread count while it waits with nothing to do, after a job
// went through: the measure of "idle" for every later agent. Also how long
// the job took from its producer's start to the client.
bool MeasureIdleAgent(const std::wstring& printed) {
    Agent agent;
    SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application",
              Quoted(BinPath(L"slowclient.exe")) + L" --record " + Quoted(kRecord));
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 0);
    if (!StartAgent(agent)) return false;
    const long atStart = ThreadCount(agent.process.processId);
    const std::wstring dir = kRoot + L"\\warm-up";
    ::CreateDirectoryW(dir.c_str(), nullptr);
    const ULONGLONG start = ::GetTickCount64();
    const bool produced = Run(ProducerLine(dir, true)) == 0;
    const std::wstring jobFile = dir + L"\\job_1.ini";
    const bool delivered = produced && WaitFor([&] { return Delivered(jobFile) > 0; }, kNextJobWait);
    g_jobMs = static_cast<DWORD>(::GetTickCount64() - start);
    // The job's thread ends soon after the delivery.
    WaitFor([&] { return ThreadCount(agent.process.processId) <= atStart; }, 15000);
    g_idleThreads = ThreadCount(agent.process.processId);
    StopAgent(agent);
    EndWindowsOfClass(kClientClass);
    const bool whole = delivered && TextWhole(jobFile, printed);
    std::printf("warm-up job: %s in %lu ms; the idle agent has %ld threads; seed %u\n",
                whole       ? "delivered whole"
                : delivered ? "delivered, text NOT whole"
                            : "NOT delivered",
                static_cast<unsigned long>(g_jobMs), g_idleThreads, g_options.seed);
    return whole;
}

bool ParseNumber(const wchar_t* text, unsigned long max, unsigned long& value) {
    wchar_t* end = nullptr;
    value = std::wcstoul(text, &end, 10);
    return end && !*end && value <= max;
}

bool ParseOptions(int argc, wchar_t** argv) {
    bool pointsChosen = false;
    for (int i = 1; i < argc; ++i) {
        const std::wstring a = argv[i];
        unsigned long n = 0;
        const bool number = i + 1 < argc && ParseNumber(argv[i + 1], 3600000, n);
        if (a == L"--strict") {
            g_options.strict = true;
        } else if (a == L"--resume") {
            g_options.resume = true;
        } else if (a == L"--jobs" && number && n > 0 && n <= 1000) {
            g_options.jobs = static_cast<int>(n);
            ++i;
        } else if (a == L"--cuts" && number && n > 0 && n <= 100) {
            g_options.cuts = static_cast<int>(n);
            ++i;
        } else if (a == L"--burst" && number && n > 0 && n <= 100) {
            g_options.burst = static_cast<int>(n);
            ++i;
        } else if (a == L"--kills" && number && n > 0 && n <= 1000) {
            g_options.kills = static_cast<int>(n);
            ++i;
        } else if (a == L"--seed" && number && n > 0) {
            g_options.seed = static_cast<unsigned>(n);
            ++i;
        } else if (a == L"--settle" && number && n <= 600000) {
            g_options.settle = n;
            ++i;
        } else if (a == L"--preprocessor-wait" && number) {
            g_options.preprocessorWait = n;
            ++i;
        } else if (a == L"--registry" && i + 1 < argc) {
            g_options.registryFile = argv[++i];
        } else if (a == L"--points" && i + 1 < argc) {
            pointsChosen = true;
            std::wstringstream list(argv[++i]);
            std::wstring name;
            while (std::getline(list, name, L',')) {
                const Point* found = nullptr;
                for (const Point& p : kPoints)
                    if (Widen(p.name) == name) found = &p;
                if (!found) return false;
                g_options.points.push_back(found);
            }
        } else {
            return false;
        }
    }
    if (!pointsChosen)
        for (const Point& p : kPoints)
            if (!IsPowerCut(p.fault) || !g_options.registryFile.empty()) g_options.points.push_back(&p);
    for (const Point* p : g_options.points)
        if (IsPowerCut(p->fault) && g_options.registryFile.empty()) return false;
    return true;
}

// A fresh run: the program folder, the settings and a warm-up job.
bool SetUpRun(const std::wstring& printed) {
    DeleteDirectory(kRoot);
    ::CreateDirectoryW(kRoot.c_str(), nullptr);
    if (!SetUpPrograms()) return false;
    WriteFileBytes(kInput, Narrow(printed));
    SetUpSettings();
    EndWindowsOfClass(kClientClass);
    if (g_options.seed == 0) g_options.seed = static_cast<unsigned>(::GetTickCount64() % 1000000 + 1);
    if (!MeasureIdleAgent(printed)) return false;
    AppendLine(kState, "idle " + std::to_string(g_idleThreads));
    AppendLine(kState, "jobms " + std::to_string(g_jobMs));
    AppendLine(kState, "seed " + std::to_string(g_options.seed));
    if (g_options.registryFile.empty()) std::printf("(power cuts left out: they need scripts/fault.sh)\n");
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (!ParseOptions(argc, argv)) {
        std::fputs(
            "usage: faultrun [--jobs N] [--cuts N] [--burst N] [--kills N] [--seed N] [--points LIST]\n"
            "                [--settle MS] [--preprocessor-wait MS] [--registry FILE] [--resume] [--strict]\n"
            "(power-cut points need --registry)\n",
            stderr);
        return 2;
    }
    InstallPrinter();
    // The agents started here pass it on to the stand-ins and the client.
    ::SetEnvironmentVariableW(L"TALVERIN_TEST_ARM_DIR", kArms.c_str());
    // A copy-data client that is held must not keep a job's thread for minutes.
    ::SetEnvironmentVariableW(L"TALVERIN_TEST_SEND_LIMIT", L"15000");
    const std::wstring printed = Letter();

    RunState state;
    if (g_options.resume) {
        state = LoadState();
    } else {
        if (!SetUpRun(printed)) {
            std::printf("fault test: the road does not work without faults\n");
            ResetSettings();
            return 1;
        }
        PrintHeader();
    }

    Listener reports;  // the programs' reports (message mode)
    for (size_t index = 0; index < g_options.points.size(); ++index) {
        const Point& point = *g_options.points[index];
        if (state.done.count(point.name)) continue;
        const Outcome o = IsPowerCut(point.fault) ? RunPowerCutPoint(point, reports, printed)
                                                  : PointRun(point, reports, printed, index).Run();
        const bool passed = Passed(o, ExpectedJobs(point));
        std::printf("%s\n", TableLine(point, o).c_str());
        std::fflush(stdout);
        AppendLine(kNotes, Notes(point, o));
        for (const auto& [code, n] : o.codes) AppendLine(kCodes, std::to_string(code) + " " + std::to_string(n));
        AppendLine(kState, std::string("done ") + point.name + (passed ? " passed" : " failed"));
        state.done[point.name] = passed;
    }

    std::printf(
        "\n(unmade: the producer was ended before it stored the job, or refused it; back: a power cut took "
        "back the value of a job no agent had claimed)\n");
    for (const std::string& line : ReadLines(kNotes)) std::printf("%s\n", line.c_str());
    std::map<std::uint64_t, size_t> codes;
    for (const std::string& line : ReadLines(kCodes)) {
        std::istringstream in(line);
        std::uint64_t code = 0;
        size_t n = 0;
        in >> code >> n;
        codes[code] += n;
    }
    std::printf("reports:");
    if (codes.empty()) std::printf(" none");
    for (const auto& [code, n] : codes) std::printf(" 0x%llX x%zu", static_cast<unsigned long long>(code), n);
    const bool ok = std::all_of(state.done.begin(), state.done.end(), [](const auto& done) { return done.second; });
    std::printf("\nseed %u\nfault test: %s\n", g_options.seed,
                ok ? "no job lost, none twice, none broken, none falsely reported, nothing left behind" : "FAILED");
    reports.Stop();
    ResetSettings();
    return g_options.strict && !ok ? 1 : 0;
}
