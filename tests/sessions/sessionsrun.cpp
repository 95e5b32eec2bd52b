// sessionsrun.exe: the sessions test. Runs the agents of many users in one
// prefix (one session), as on a terminal server, and lets every user print
// shared jobs and jobs of their own in one burst, all producers released at
// once. Prints a table per kind of job with a row per user (sent, refused,
// delivered once, twice, lost, to the wrong user, latency median and max),
// and each agent's threads, handles and private memory at its start and at
// rest after the burst.
//
//   sessionsrun.exe [--agents N] [--shared K] [--user K] [--settle MS] [--strict] [--no-reports] [--log]
//
// N users (tlvr_u01, ...) each run an agent and print K shared jobs and K jobs
// of their own (defaults 6, 3, 3). A job that no client received when the
// deliveries have made no progress for --settle ms (default 60000) is lost.
// Each agent's client (command-line mode, tests/sessions/sessionclient.cpp)
// records the agent that started it, so that a user's job received by a
// client of another user's agent is seen. With --strict the exit code is 1
// when any job was refused, lost, delivered twice or to the wrong user, a job
// was left in a store, or an agent did not start, come to rest or end; with
// --no-reports also when an agent reported anything (every report is listed
// in any case).
#include "session_tally.h"

#include "harness/agent.h"
#include "harness/events.h"
#include "harness/files.h"
#include "harness/printer.h"
#include "harness/processes.h"
#include "harness/registry.h"
#include "harness/usage.h"
#include "harness/watchers.h"
#include "job_store.h"
#include "wide.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

using namespace harness;

namespace {

const std::wstring kKey = L"Software\\TALVERIN";
const std::wstring kRoot = L"C:\\tlvr_sessions";
// How long N agents together may take to have their print events.
constexpr DWORD kAgentStartMs = 30000;
constexpr DWORD kAgentStartPerAgentMs = 1000;
// How long one producer may take in a burst.
constexpr DWORD kProducerLimitMs = 600000;
// The handle values tried in each agent (each costs a call to the Wine
// server): the server hands out the lowest free value, and an agent's highest
// after bursts of 100 jobs was below 0x200. A run says so when a value comes
// near the limit.
constexpr ULONG_PTR kHandleLimit = 0x4000;

struct Options {
    int agents = 6, shared = 3, user = 3;
    DWORD settleMs = 60000;
    bool strict = false, noReports = false, log = false;
};

struct Agent {
    std::wstring user;
    tlvr::ProcessHandles process;
    tlvr::UniqueKernelHandle probe;  // for the handle and memory samples
    long idleThreads = 0;
    AgentSample atStart, atRest;
};

double Seconds(ULONGLONG from, ULONGLONG to) { return static_cast<double>(to - from) / 1000.0; }

std::wstring UserName(int i, int count) {
    wchar_t name[32];
    std::swprintf(name, 32, L"tlvr_u%0*d", count >= 100 ? 3 : 2, i + 1);
    return name;
}

void SetUp(const Options& options, const std::wstring& record) {
    InstallPrinter();
    ResetSettings();
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Log", options.log ? 1 : 0);
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Message Mode", 1);
    SetDword(HKEY_LOCAL_MACHINE, kKey + L"\\Defaults", L"TXT: Enabled", 1);
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 0);
    SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application",
              Quoted(BinPath(L"sessionclient.exe")) + L" " + Quoted(record));
    ::CreateDirectoryW(kRoot.c_str(), nullptr);
    ::DeleteFileW(record.c_str());
}

// Every agent started at once, then waited for until its print event is there.
bool StartAgents(std::vector<Agent>& agents) {
    for (Agent& agent : agents) agent.process = StartAgentAs(agent.user);
    const DWORD limit = kAgentStartMs + kAgentStartPerAgentMs * static_cast<DWORD>(agents.size());
    bool ok = true;
    for (Agent& agent : agents) {
        if (!agent.process.process || !WaitFor([&] { return EventExists(PrintEventOf(agent.user)); }, limit)) {
            std::printf("the agent of %ls did not start\n", agent.user.c_str());
            ok = false;
            continue;
        }
        agent.probe.reset(::OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE,
                                        agent.process.processId));
    }
    for (Agent& agent : agents)
        if (agent.process.process) agent.idleThreads = IdleThreadCount(agent.process.processId);
    return ok;
}

std::wstring JobFolder(const std::wstring& user, sessions::JobKind kind, int i) {
    const std::wstring userDir = kRoot + L"\\" + user;
    const std::wstring kindDir = userDir + (kind == sessions::JobKind::Shared ? L"\\shared" : L"\\own");
    const std::wstring dir = kindDir + L"\\" + std::to_wstring(i);
    for (const std::wstring* d : {&userDir, &kindDir, &dir}) ::CreateDirectoryW(d->c_str(), nullptr);
    return dir;
}

// Every producer of the burst, as its user, the users and kinds interleaved:
// all are made suspended first and then let go one right after another, so
// that they run at once; each job's latency counts from its producer's
// release. Returns when all have ended.
std::vector<sessions::Submission> Burst(const std::vector<Agent>& agents, const Options& options,
                                        const std::wstring& input) {
    std::vector<sessions::Submission> jobs;
    std::vector<tlvr::ProcessHandles> producers;
    const int rounds = options.shared > options.user ? options.shared : options.user;
    for (int i = 0; i < rounds; ++i) {
        for (const Agent& agent : agents) {
            for (const sessions::JobKind kind : {sessions::JobKind::Shared, sessions::JobKind::User}) {
                if (i >= (kind == sessions::JobKind::Shared ? options.shared : options.user)) continue;
                const std::wstring dir = JobFolder(agent.user, kind, i);
                std::wstring line = Quoted(BinPath(L"vpsubmit.exe")) + L" --dir " + Quoted(dir) + L" ";
                if (kind == sessions::JobKind::Shared) line += L"--to shared ";
                const std::wstring environment = EnvironmentOfUser(agent.user);
                jobs.push_back({Narrow(agent.user), kind, Narrow(dir + L"\\job_1.ini"), 0, false});
                producers.push_back(StartProcessWritingTo(dir + L"\\vpsubmit.txt", line + Quoted(input),
                                                          environment.empty() ? nullptr : environment.c_str(),
                                                          CREATE_SUSPENDED));
            }
        }
    }
    for (size_t i = 0; i < producers.size(); ++i) {
        jobs[i].started = ::GetTickCount64();
        if (producers[i].thread) ::ResumeThread(producers[i].thread.get());
    }
    for (size_t i = 0; i < producers.size(); ++i) {
        const DWORD code = WaitExit(producers[i], kProducerLimitMs);
        jobs[i].stored = code == 0;
        if (code == 0) continue;
        // What the producer said about it (its output lies beside the job).
        const std::wstring dir = Widen(jobs[i].jobFile.substr(0, jobs[i].jobFile.rfind('\\')));
        const std::vector<BYTE> said = ReadFileBytes(dir + L"\\vpsubmit.txt");
        std::printf("refused: %s, exit code %#lx: %.*s\n", jobs[i].jobFile.c_str(), code, static_cast<int>(said.size()),
                    reinterpret_cast<const char*>(said.data()));
    }
    return jobs;
}

// The receipts, each with the user of the agent whose client received it (a
// client of no agent of the run keeps "agent <process id>").
std::vector<sessions::Receipt> ReadReceipts(const std::wstring& record, const std::vector<Agent>& agents,
                                            size_t& malformed) {
    const std::vector<BYTE> bytes = ReadFileBytes(record);
    std::vector<sessions::Receipt> receipts =
        sessions::ParseReceipts(std::string(bytes.begin(), bytes.end()), malformed);
    std::map<std::string, std::string> userOf;
    for (const Agent& agent : agents) userOf[std::to_string(agent.process.processId)] = Narrow(agent.user);
    for (sessions::Receipt& receipt : receipts) {
        const auto found = userOf.find(receipt.user);
        receipt.user = found == userOf.end() ? "agent " + receipt.user : found->second;
    }
    return receipts;
}

// Waits until every stored job reached a client, or none reached one for
// `settleMs`.
void WaitForDeliveries(const std::wstring& record, const std::vector<sessions::Submission>& jobs, DWORD settleMs) {
    std::map<std::string, bool> wanted;
    for (const sessions::Submission& job : jobs)
        if (job.stored) wanted[job.jobFile] = false;
    size_t got = 0, last = 0;
    ULONGLONG lastChange = ::GetTickCount64();
    (void)WaitFor(
        [&] {
            size_t malformed = 0;
            for (const sessions::Receipt& receipt : ReadReceipts(record, {}, malformed)) {
                auto found = wanted.find(receipt.jobFile);
                if (found != wanted.end() && !found->second) {
                    found->second = true;
                    ++got;
                }
            }
            if (got != last) {
                last = got;
                lastChange = ::GetTickCount64();
            }
            return got == wanted.size() || ::GetTickCount64() - lastChange > settleMs;
        },
        INFINITE);
}

// Every agent back at its idle threads and no helper or client of a job
// running: no delivery can come after this.
bool WaitForQuiet(const std::vector<Agent>& agents) {
    return WaitFor(
        [&] {
            for (const Agent& agent : agents)
                if (agent.process.process && ThreadCount(agent.process.processId) > agent.idleThreads) return false;
            for (const wchar_t* name : {L"sessionclient.exe", L"tlvrdisp.exe", L"progress.exe"})
                if (RunningPrograms(name) != 0) return false;
            return true;
        },
        kRestLimit);
}

size_t JobsLeftInStores(const std::vector<Agent>& agents) {
    size_t left = tlvr::ListStoredJobs(tlvr::SharedJobKeyPath()).size();
    for (const Agent& agent : agents)
        left += tlvr::ListStoredJobs(tlvr::UserJobKeyPath(tlvr::U16(agent.user.c_str()))).size();
    return left;
}

// Each agent at its start and at rest after the burst; "ended" counts the
// handles it still holds to threads of its own that have ended.
void PrintAgents(const std::vector<Agent>& agents) {
    std::printf("agents\n%-12s %7s %13s %12s %5s %9s %8s %8s\n", "user", "threads", "handles start", "handles rest",
                "ended", "highest", "KB start", "KB rest");
    for (const Agent& agent : agents)
        std::printf("%-12ls %7ld %13ld %12ld %5ld %#9llx %8llu %8llu\n", agent.user.c_str(), agent.atRest.threads,
                    agent.atStart.handles, agent.atRest.handles, agent.atRest.endedThreads,
                    static_cast<unsigned long long>(agent.atRest.highestHandle), agent.atStart.privateKb,
                    agent.atRest.privateKb);
}

bool ParseCount(const wchar_t* text, int& value, long most) {
    wchar_t* end = nullptr;
    const long n = std::wcstol(text, &end, 10);
    if (!end || *end || n < 0 || n > most) return false;
    value = static_cast<int>(n);
    return true;
}

bool ParseOptions(int argc, wchar_t** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::wstring a = argv[i];
        int settle = 0;
        if (a == L"--strict") options.strict = true;
        else if (a == L"--no-reports") options.noReports = true;
        else if (a == L"--log") options.log = true;
        else if (i + 1 < argc && a == L"--agents") {
            if (!ParseCount(argv[++i], options.agents, 999)) return false;
        } else if (i + 1 < argc && a == L"--shared") {
            if (!ParseCount(argv[++i], options.shared, 1000)) return false;
        } else if (i + 1 < argc && a == L"--user") {
            if (!ParseCount(argv[++i], options.user, 1000)) return false;
        } else if (i + 1 < argc && a == L"--settle") {
            if (!ParseCount(argv[++i], settle, 3600000)) return false;
            options.settleMs = static_cast<DWORD>(settle);
        } else return false;
    }
    return options.agents > 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fputs(
            "usage: sessionsrun [--agents N] [--shared K] [--user K] [--settle MS] [--strict] [--no-reports] "
            "[--log]\n",
            stderr);
        return 2;
    }
    const std::wstring record = kRoot + L"\\received.txt";
    SetUp(options, record);
    const std::wstring input = kRoot + L"\\letter.txt";
    WriteFileBytes(input, "Dear client,\nthis is a job of the sessions test.\n");

    std::vector<Agent> agents(static_cast<size_t>(options.agents));
    std::vector<std::string> users;
    for (int i = 0; i < options.agents; ++i) {
        agents[static_cast<size_t>(i)].user = UserName(i, options.agents);
        users.push_back(Narrow(agents[static_cast<size_t>(i)].user));
    }
    Listener reports;  // the agents' reports (message mode)
    const ULONGLONG begin = ::GetTickCount64();
    bool ok = StartAgents(agents);
    const ULONGLONG agentsReady = ::GetTickCount64();
    for (Agent& agent : agents)
        if (agent.probe) agent.atStart = SampleAgent(agent.probe.get(), kHandleLimit);
    const ULONGLONG sampledAtStart = ::GetTickCount64();

    const std::vector<sessions::Submission> jobs = Burst(agents, options, input);
    const ULONGLONG producersEnded = ::GetTickCount64();
    ULONGLONG released = producersEnded;
    for (const sessions::Submission& job : jobs) released = std::min(released, job.started);
    WaitForDeliveries(record, jobs, options.settleMs);
    const bool quiet = WaitForQuiet(agents);
    if (!quiet) std::printf("the agents did not come to rest within %lu s of the last delivery\n", kRestLimit / 1000);
    const bool settled = reports.Settle();
    const ULONGLONG atRest = ::GetTickCount64();

    size_t malformed = 0;
    const std::vector<sessions::Receipt> receipts = ReadReceipts(record, agents, malformed);
    const sessions::Tally tally = sessions::Reckon(users, jobs, receipts);
    ULONGLONG lastDelivery = released;
    for (const sessions::Receipt& receipt : receipts) lastDelivery = std::max<ULONGLONG>(lastDelivery, receipt.tick);
    const size_t left = JobsLeftInStores(agents);
    for (Agent& agent : agents)
        if (agent.probe)
            agent.atRest =
                SampleAtRest(agent.probe.get(), Narrow(agent.user).c_str(), "after the burst", kHandleLimit, true);
    const ULONGLONG sampledAtRest = ::GetTickCount64();

    Run(Quoted(BinPath(L"vpsubmit.exe")) + L" --kill");
    size_t notEnded = 0;
    for (Agent& agent : agents) notEnded += agent.process.process && WaitExit(agent.process, 15000) != 0;
    // Each report by its code and the error it names.
    std::map<std::pair<std::uint64_t, std::uint64_t>, size_t> codes;
    for (const Broadcast& report : reports.Records()) ++codes[{report.wParam, report.lParam}];
    reports.Stop();
    ResetSettings();

    std::printf("sessions test: %d agents, each user printing %d shared and %d own jobs at once (%zu producers)\n",
                options.agents, options.shared, options.user, jobs.size());
    if (options.shared > 0)
        std::fputs(sessions::FormatTable("shared jobs, by the user who printed them (taken: by that user's agent)",
                                         tally.shared, tally.sharedTotal, false)
                       .c_str(),
                   stdout);
    if (options.user > 0)
        std::fputs(
            sessions::FormatTable("users' own jobs (taken: by that user's agent)", tally.user, tally.userTotal, true)
                .c_str(),
            stdout);
    PrintAgents(agents);
    std::printf("reports:");
    if (codes.empty()) std::printf(" none");
    for (const auto& [code, n] : codes)
        std::printf(" 0x%llX (error %llu) x%zu", static_cast<unsigned long long>(code.first),
                    static_cast<unsigned long long>(code.second), n);
    std::printf("%s\n", settled ? "" : " (the listener did not settle)");
    std::printf(
        "stray deliveries %zu, unreadable record lines %zu, jobs left in the stores %zu, agents not ended %zu\n",
        tally.stray, malformed, left, notEnded);
    for (const Agent& agent : agents)
        if (agent.atRest.highestHandle + 0x100 >= kHandleLimit)
            std::printf("the handles of %ls reach value %#llx, near the last value tried: its count may be short\n",
                        agent.user.c_str(), static_cast<unsigned long long>(agent.atRest.highestHandle));
    std::printf(
        "seconds: agents ready %.1f, handle samples at start %.1f, producers made %.1f; from their release: "
        "producers ended %.1f, last delivery %.1f, at rest %.1f; samples at rest %.1f, total %.1f\n",
        Seconds(begin, agentsReady), Seconds(agentsReady, sampledAtStart), Seconds(sampledAtStart, released),
        Seconds(released, producersEnded), Seconds(released, lastDelivery), Seconds(released, atRest),
        Seconds(atRest, sampledAtRest), Seconds(begin, ::GetTickCount64()));

    ok = ok && sessions::Clean(tally) && malformed == 0 && left == 0 && notEnded == 0 && quiet &&
         (!options.noReports || (codes.empty() && settled));
    std::printf("sessions test: %s%s\n", ok ? "every job delivered once, to its user" : "FAILED",
                codes.empty() ? "" : " (with reports: see above)");
    std::fflush(stdout);
    return options.strict && !ok ? 1 : 0;
}
