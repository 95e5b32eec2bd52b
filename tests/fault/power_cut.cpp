// The power-cut points of the fault test. A power cut cannot be made from
// inside Wine: faultrun.exe writes C:\tlvr_fault\cut.request and waits, and
// scripts/fault.sh kills every Wine process of the prefix and its server at
// once (SIGKILL: the server saves nothing, so the registry on the disk is
// the one of its last periodic save, as the disk after a real cut), starts
// the server again and runs faultrun.exe --resume, which goes on from the
// files below C:\tlvr_fault (file data outlives the cut).
//
// The Wine server saves its registry every 30 s. Each cut is placed
// against those saves, which the test sees as the registry file's write time:
//   burst           a burst of jobs begins a second before a save, so that
//                   some are stored before it and taken after it; the cut
//                   comes 1.5 to 3.5 s after the burst began (seeded);
//   after delivery  jobs are stored while no agent runs, a save puts their
//                   values on the disk, then an agent delivers them (their
//                   records end, their values are removed) and the cut comes
//                   before the next save: the values come back.
// Each round's facts are lines of <point folder>\round<n>.txt.
#include "fault.h"

#include "harness/agent.h"
#include "harness/events.h"
#include "harness/files.h"
#include "harness/log.h"
#include "harness/processes.h"
#include "harness/registry.h"
#include "harness/watchers.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>

using namespace harness;

namespace fault {
namespace {

const std::wstring kCutRequest = kRoot + L"\\cut.request";
// scripts/fault.sh appends a line about each cut it made.
const std::wstring kCutLog = kRoot + L"\\cuts.txt";
constexpr ULONGLONG kSavePeriod = 30000;
// How long the jobs of a round may take to settle after the restart.
constexpr DWORD kRecoveryWait = 120000;

ULONGLONG RegistryWriteTime() {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(g_options.registryFile.c_str(), GetFileExInfoStandard, &data)) return 0;
    return static_cast<ULONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32 | data.ftLastWriteTime.dwLowDateTime;
}

ULONGLONG Now() {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    return static_cast<ULONGLONG>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
}

// When this process started: a registry file written since was written by
// the server that runs now.
const ULONGLONG g_processStart = Now();

// Something for the server to save.
void ChangeRegistry() { SetDword(HKEY_LOCAL_MACHINE, L"Software\\tlvr_fault", L"change", ::GetTickCount()); }

// Waits for the server's next save of the registry (a change is made first,
// so that it has something to save); false when none came.
bool WaitForRegistrySave() {
    const ULONGLONG before = RegistryWriteTime();
    ChangeRegistry();
    return WaitFor([&] { return RegistryWriteTime() != before; }, static_cast<DWORD>(kSavePeriod) + 15000);
}

// The tick count of the server's first periodic save at least `ahead` ms
// from now. The server saves every 30 s from its start (a save finds
// nothing to write when nothing changed), so its schedule follows from the
// last write of the file, once that was by this server.
ULONGLONG NextSave(ULONGLONG ahead) {
    if (RegistryWriteTime() < g_processStart) WaitForRegistrySave();
    const ULONGLONG since = (Now() - RegistryWriteTime()) / 10000;
    ULONGLONG next = kSavePeriod - since % kSavePeriod;
    while (next < ahead) next += kSavePeriod;
    return ::GetTickCount64() + next;
}

struct Round {
    std::vector<std::wstring> jobs;   // job files, in the order they were started
    std::set<std::wstring> stored;    // the producer said it stored the job before the cut
    std::set<std::wstring> before;    // delivered before the cut
    std::set<std::wstring> back;      // its value was in the store after the cut
    std::set<std::wstring> inFlight;  // its record had no end after the cut
    std::vector<std::string> notes;
    std::vector<std::uint64_t> codes;  // reports after the restart
    bool cut = false, settled = false;
};

Round ReadRound(const std::wstring& path) {
    Round round;
    for (const std::string& line : ReadLines(path)) {
        const size_t space = line.find(' ');
        const std::string word = line.substr(0, space);
        const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
        const std::wstring wide = Widen(rest);
        if (word == "job") round.jobs.push_back(wide);
        else if (word == "stored") round.stored.insert(wide);
        else if (word == "before") round.before.insert(wide);
        else if (word == "back") round.back.insert(wide);
        else if (word == "inflight") round.inFlight.insert(wide);
        else if (word == "note") round.notes.push_back(rest);
        else if (word == "code") round.codes.push_back(std::stoull(rest));
        else if (word == "cut") round.cut = true;
        else if (word == "settled") round.settled = true;
    }
    return round;
}

// Log entries of reports (a report is logged with its system error) that name the job.
bool ReportedInLog(const std::vector<std::wstring>& reports, const std::wstring& jobFile) {
    const std::wstring folded = Folded(jobFile);
    return std::any_of(reports.begin(), reports.end(),
                       [&](const std::wstring& entry) { return Folded(entry).find(folded) != std::wstring::npos; });
}

class CutRun {
public:
    CutRun(const Point& point, Listener& reports, const std::wstring& printed)
        : point_(point), reports_(reports), printed_(printed), dir_(kRoot + L"\\" + Widen(point.name)) {}

    Outcome Run() {
        ::CreateDirectoryW(dir_.c_str(), nullptr);
        Configure(point_);
        for (int r = 0; r < g_options.cuts; ++r) {
            const Round round = ReadRound(RoundFile(r));
            if (round.settled) continue;
            if (round.cut) {
                AfterCut(r);
            } else if (point_.fault == Fault::PowerCutBurst) {
                BurstBeforeCut(r);
            } else {
                DeliverBeforeCut(r);
            }
        }
        Outcome o = Evaluate();
        if (AgentEnded(agent_)) StartAgent(agent_);
        std::wstring next;
        std::string failure;
        o.nextJobWorks = NextJobWorks(dir_ + L"\\next", agent_, printed_, next, failure);
        if (!o.nextJobWorks) o.details.push_back("next job: " + failure);
        LeftBehindEverywhere(o);
        CleanUpPoint(agent_);
        return o;
    }

private:
    std::wstring RoundFile(int r) const { return dir_ + L"\\round" + std::to_wstring(r) + L".txt"; }
    void Note(int r, const std::string& line) const { AppendLine(RoundFile(r), line); }

    // Fresh folders for the round's jobs; each job is the first of its folder.
    std::vector<std::wstring> MakeJobs(int r, int count) const {
        std::vector<std::wstring> jobs;
        for (int k = 0; k < count; ++k) {
            const std::wstring dir = dir_ + L"\\r" + std::to_wstring(r) + L"-" + std::to_wstring(k);
            ::CreateDirectoryW(dir.c_str(), nullptr);
            jobs.push_back(dir + L"\\job_1.ini");
            Note(r, "job " + Narrow(jobs.back()));
        }
        return jobs;
    }

    static std::wstring DirOf(const std::wstring& jobFile) { return jobFile.substr(0, jobFile.find_last_of(L'\\')); }

    void NoteExit(int r, const std::wstring& jobFile, DWORD code) const {
        Note(r, code == 0 ? "stored " + Narrow(jobFile)
                          : "note producer of " + Narrow(jobFile) + " ended with " + std::to_string(code));
    }

    // Asks the driver for the cut and goes on with `meanwhile` until it comes.
    [[noreturn]] void RequestCut(int r, const std::function<void()>& meanwhile) const {
        Note(r, "cut");
        // The request holds the moment it was made, as Unix time, for the driver's note.
        FILETIME now{};
        ::GetSystemTimeAsFileTime(&now);
        const ULONGLONG ms =
            ((static_cast<ULONGLONG>(now.dwHighDateTime) << 32 | now.dwLowDateTime) - 116444736000000000ull) / 10000;
        char text[32];
        std::snprintf(text, sizeof text, "%llu.%03llu", ms / 1000, ms % 1000);
        WriteFileBytes(kCutRequest, text);
        std::fflush(stdout);
        for (;;) {
            meanwhile();
            ::Sleep(2);
        }
    }

    // The burst's producers start from 3 s before a registry save to 1.5 s
    // after it, and the cut comes 1.5 to 3.5 s after the save (both drawn
    // from the seed): jobs stored before the save have their values on the
    // disk, jobs stored after it only their records.
    // In even rounds no agent runs until the save: the values stored before
    // it are on the disk when an agent, started as soon as the save is
    // seen, claims them, so that the cut brings them back. In odd rounds the
    // agent runs throughout.
    void BurstBeforeCut(int r) {
        const bool agentAtSave = r % 2 == 0;
        if (agentAtSave) StopAgent(agent_);
        else if (AgentEnded(agent_)) StartAgent(agent_);
        const std::vector<std::wstring> jobs = MakeJobs(r, g_options.burst);
        std::mt19937 random(g_options.seed * 7919u + static_cast<unsigned>(r) + 1u);
        const ULONGLONG save = NextSave(3500);
        const ULONGLONG lastSave = RegistryWriteTime();
        std::vector<ULONGLONG> starts;
        for (size_t k = 0; k < jobs.size(); ++k)
            starts.push_back(save - 3000 + std::uniform_int_distribution<ULONGLONG>(0, 4500)(random));
        std::sort(starts.begin(), starts.end());
        const ULONGLONG cutAt = save + std::uniform_int_distribution<ULONGLONG>(1500, 3500)(random);
        std::vector<tlvr::ProcessHandles> producers(jobs.size());
        std::vector<bool> ended(jobs.size(), false);
        auto noteExits = [&] {
            for (size_t k = 0; k < jobs.size(); ++k) {
                if (ended[k] || !producers[k].process ||
                    ::WaitForSingleObject(producers[k].process.get(), 0) != WAIT_OBJECT_0)
                    continue;
                DWORD code = 0;
                ::GetExitCodeProcess(producers[k].process.get(), &code);
                NoteExit(r, jobs[k], code);
                ended[k] = true;
            }
        };
        ULONGLONG seen = 0;     // when the save was seen
        ULONGLONG agentAt = 0;  // when the agent was ready
        bool marked = false;
        for (size_t next = 0; ::GetTickCount64() < cutAt || (agentAtSave && !agentAt);) {
            const ULONGLONG now = ::GetTickCount64();
            while (next < jobs.size() && now >= starts[next]) {
                // A printer side refuses to signal an agent that is not there.
                producers[next] = StartProcess(ProducerLine(DirOf(jobs[next]), !AgentEnded(agent_)));
                ++next;
            }
            // Something to save, so that the save comes whatever the producers did by then.
            if (!marked && now + 300 >= save) {
                ChangeRegistry();
                marked = true;
            }
            if (!seen && RegistryWriteTime() != lastSave) seen = now;
            if (agentAtSave && !agentAt && (seen || now >= save + 1000)) {
                StartAgent(agent_);
                agentAt = ::GetTickCount64();
            }
            noteExits();
            ::Sleep(2);
        }
        const ULONGLONG asked = ::GetTickCount64();
        auto fromSave = [&](ULONGLONG t) {
            return std::to_string(static_cast<long long>(t) - static_cast<long long>(save)) + " ms";
        };
        Note(r, std::string("note the burst: ") +
                    (agentAtSave ? "no agent before the save" : "the agent running throughout") +
                    "; its producers started from " + fromSave(starts.front()) + " to " + fromSave(starts.back()) +
                    " after the save was due, which was seen " +
                    (seen ? "at " + fromSave(seen) : std::string("never")) +
                    (agentAtSave ? "; the agent was ready at " + fromSave(agentAt) : std::string()) +
                    "; the cut was asked for at " + fromSave(asked));
        RequestCut(r, noteExits);
    }

    void DeliverBeforeCut(int r) {
        StopAgent(agent_);
        const std::vector<std::wstring> jobs = MakeJobs(r, g_options.jobs);
        for (const std::wstring& jobFile : jobs)
            NoteExit(r, jobFile, harness::Run(ProducerLine(DirOf(jobFile), false)));
        if (!WaitForRegistrySave()) Note(r, "note no registry save was seen after the jobs were stored");
        const ULONGLONG saved = ::GetTickCount64();
        const ULONGLONG savedAt = RegistryWriteTime();
        StartAgent(agent_);
        const ULONGLONG deadline = saved + kSavePeriod - 4000;
        const bool delivered = WaitFor(
            [&] {
                if (!AgentIdle(agent_)) return false;
                const std::set<std::wstring> values = JobValuePaths();
                return std::all_of(jobs.begin(), jobs.end(),
                                   [&](const std::wstring& j) { return Delivered(j) > 0 && !values.count(j); });
            },
            static_cast<DWORD>(deadline > ::GetTickCount64() ? deadline - ::GetTickCount64() : 0));
        if (!delivered || RegistryWriteTime() != savedAt)
            Note(r, "note the jobs were not all delivered before the next registry save");
        RequestCut(r, [] {});
    }

    // What the cut left, looked at before any agent runs; then an agent
    // starts, as at a logon, and everything of the round settles.
    void AfterCut(int r) {
        const Round round = ReadRound(RoundFile(r));
        const std::map<std::wstring, int> delivered = Deliveries();
        const std::set<std::wstring> values = JobValuePaths();
        const std::map<std::wstring, tlvr::RecordState> records = JobRecords();
        for (const std::wstring& job : round.jobs) {
            if (delivered.count(job)) Note(r, "before " + Narrow(job));
            if (values.count(job)) Note(r, "back " + Narrow(job));
            const auto record = records.find(Folded(job));
            if (record != records.end() && !record->second.end) Note(r, "inflight " + Narrow(job));
        }
        const std::vector<std::string> cuts = ReadLines(kCutLog);
        Note(r, "note " + (cuts.empty() ? std::string("the driver said nothing of the cut") : cuts.back()));

        ::DeleteFileW(kCutRequest.c_str());
        EndWindowsOfClass(kClientClass);
        const size_t reportsFrom = reports_.Records().size();
        StartAgent(agent_);
        const bool settled = WaitFor(
            [&] {
                if (!AgentIdle(agent_)) return false;
                const std::set<std::wstring> left = JobValuePaths();
                const std::map<std::wstring, tlvr::RecordState> now = JobRecords();
                return std::none_of(round.jobs.begin(), round.jobs.end(), [&](const std::wstring& job) {
                    const auto record = now.find(Folded(job));
                    return left.count(job) || (record != now.end() && !record->second.end);
                });
            },
            kRecoveryWait);
        if (!settled)
            Note(r, "note the round's jobs had not settled " + std::to_string(kRecoveryWait / 1000) +
                        " s after the restart");
        reports_.Settle();
        const std::vector<Broadcast> all = reports_.Records();
        for (size_t i = reportsFrom; i < all.size(); ++i) Note(r, "code " + std::to_string(all[i].wParam));
        Note(r, "settled");
    }

    Outcome Evaluate() {
        Outcome o;
        const std::map<std::wstring, int> seen = Deliveries();
        const std::map<std::wstring, tlvr::RecordState> records = JobRecords();
        std::vector<std::wstring> reportEntries;
        for (const std::wstring& entry : LogEntries())
            if (entry.find(L"Error # ") != std::wstring::npos) reportEntries.push_back(entry);
        const bool burst = point_.fault == Fault::PowerCutBurst;
        for (int r = 0; r < g_options.cuts; ++r) {
            const Round round = ReadRound(RoundFile(r));
            std::string codes;
            for (std::uint64_t code : round.codes) {
                ++o.codes[code];
                o.falseReports += code == 0xF005;
                char text[32];
                std::snprintf(text, sizeof text, " 0x%llX", static_cast<unsigned long long>(code));
                codes += text;
            }
            o.details.push_back(
                "cut " + std::to_string(r + 1) + ": " + std::to_string(round.back.size()) + " job values came back, " +
                std::to_string(round.inFlight.size()) +
                " records were in flight; reports after the restart:" + (codes.empty() ? " none" : codes));
            for (const std::string& note : round.notes) o.details.push_back("  " + note);
            for (size_t k = 0; k < round.jobs.size(); ++k) {
                const std::wstring& job = round.jobs[k];
                ++o.jobs;
                // In a burst the cut meets a job that was not yet delivered,
                // or one delivered whose value the cut brings back.
                const bool met = (burst && !round.before.count(job)) || round.back.count(job) > 0;
                o.faults += met;
                const auto found = seen.find(job);
                const int delivered = found == seen.end() ? 0 : found->second;
                const bool reported = ReportedInLog(reportEntries, job);
                const auto record = records.find(Folded(job));
                std::string what;
                if (delivered > 0) {
                    if (delivered == 1) ++o.once;
                    else ++o.twice;
                    const bool whole = TextWhole(job, printed_);
                    if (!whole && !reported) ++o.broken;
                    what = "delivered " + std::to_string(delivered) + "x" + (whole ? "" : ", text not whole");
                    o.filesLeft += FilesIn(DirOf(job), L"*.emf").size();
                } else if (reported) {
                    ++o.reported;
                    what = "reported";
                } else if (record != records.end() && record->second.claimed) {
                    ++o.lost;
                    what = "LOST (an agent had taken it)";
                } else if (round.stored.count(job)) {
                    ++o.cutBack;
                    what = "its value was taken back by the cut before any agent claimed it";
                } else {
                    ++o.unmade;
                    what = "the cut ended its producer before it stored the job";
                }
                if (reported && delivered > 0) what += ", reported";
                if (round.before.count(job)) what += " (delivered before the cut)";
                if (round.back.count(job)) what += " (its value came back)";
                if (round.inFlight.count(job)) what += " (in flight at the cut)";
                o.details.push_back("  job " + std::to_string(k + 1) + ": " + what);
            }
        }
        if (burst && o.faults == 0)
            o.failures.push_back("no cut came while jobs were being stored and taken, nor brought a value back");
        if (!burst && o.faults == 0) o.failures.push_back("no cut took back the removal of a delivered job's value");
        return o;
    }

    const Point& point_;
    Listener& reports_;
    const std::wstring& printed_;
    const std::wstring dir_;
    Agent agent_;
};

}  // namespace

Outcome RunPowerCutPoint(const Point& point, Listener& reports, const std::wstring& printed) {
    return CutRun(point, reports, printed).Run();
}

}  // namespace fault
