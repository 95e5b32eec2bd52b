// loadrun.exe: the load test. Runs jobs through the real programs (vpsubmit
// -> vpagent -> progress.exe and tlvrdisp -> tlvrclient) in each transfer
// mode: a burst of producers started at once, a succession of producers one
// after another, and a long run, and prints per mode how many jobs reached
// the client once, not at all or more than once, the latency from the
// producer's start to the client, and the agent's handle count and private
// memory at its start, after its first job and at the end.
//
//   loadrun.exe [--burst N] [--row N] [--long N] [--modes LIST] [--strict] [--log]
//
// LIST is a comma-separated choice of commandline, copydata, clipboard (all by
// default); --log turns the diagnostic log on. With --strict the exit code is 1 when any job was lost or
// delivered twice, a producer failed, or the agent's handle count grew by more
// than kHandleSlack from its first job to the end; otherwise it is 0. Both
// handle counts are read with the agent at rest (see SampleAtRest).
#include "harness/agent.h"
#include "harness/files.h"
#include "harness/printer.h"
#include "harness/processes.h"
#include "harness/registry.h"
#include "harness/usage.h"
#include "harness/watchers.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace harness;

namespace {

const std::wstring kKey = L"Software\\TALVERIN";
const std::wstring kClientClass = L"TALVERIN sample client";
const std::wstring kRoot = L"C:\\tlvr_load";
// Both counts are read at rest, so handles of ended threads that wait to be
// closed are not among them; a few more at the end than after the first job
// are still allowed, a handle kept per job is far more after a burst.
constexpr long kHandleSlack = 6;
// How long the deliveries of a phase may stay without progress.
constexpr DWORD kQuietLimit = 90000;
bool g_log = false;  // --log: the programs keep C:\vp_log.txt

struct Mode {
    const char* name;
    DWORD transferMode;
};
const Mode kModes[] = {{"commandline", 0}, {"copydata", 1}, {"clipboard", 2}};

struct Job {
    std::wstring path;
    ULONGLONG started = 0;
    bool submitted = false;
};

struct Delivery {
    std::vector<ULONGLONG> stamps;
};

struct PhaseResult {
    std::string phase;
    size_t jobs = 0, producerFailed = 0, once = 0, lost = 0, twice = 0, stray = 0;
    std::vector<ULONGLONG> latencies;
};

struct Options {
    int burst = 50, row = 200, longRun = 1000;
    std::vector<const Mode*> modes;
    bool strict = false;
};

void CloseClients() { EndWindowsOfClass(kClientClass); }

// "<mode> <number> <tick> <path>" lines of the sample client's record.
std::map<std::wstring, Delivery> ReadDeliveries(const std::wstring& record) {
    std::map<std::wstring, Delivery> out;
    const std::vector<BYTE> bytes = ReadFileBytes(record);
    std::string text(bytes.begin(), bytes.end());
    // A line without its line feed is still being written: the next look
    // reads it whole.
    text.erase(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string mode;
        unsigned long long number = 0, tick = 0;
        fields >> mode >> number >> tick;
        std::string path;
        std::getline(fields, path);
        out[Widen(path.empty() ? path : path.substr(1))].stamps.push_back(tick);
    }
    return out;
}

size_t CountDelivered(const std::wstring& record, const std::vector<Job>& jobs) {
    const std::map<std::wstring, Delivery> seen = ReadDeliveries(record);
    size_t n = 0;
    for (const Job& job : jobs) n += job.submitted && seen.count(job.path);
    return n;
}

// Waits until every submitted job reached the client, or nothing new came
// for kQuietLimit.
void WaitForDeliveries(const std::wstring& record, const std::vector<Job>& jobs) {
    size_t wanted = 0;
    for (const Job& job : jobs) wanted += job.submitted;
    size_t last = 0;
    ULONGLONG lastChange = ::GetTickCount64();
    for (;;) {
        const size_t now = CountDelivered(record, jobs);
        if (now >= wanted) return;
        if (now != last) {
            last = now;
            lastChange = ::GetTickCount64();
        } else if (::GetTickCount64() - lastChange > kQuietLimit) {
            return;
        }
        ::Sleep(100);
    }
}

std::wstring ProducerLine(const std::wstring& dir, const std::wstring& input) {
    return Quoted(BinPath(L"vpsubmit.exe")) + L" --wait 300 --dir " + Quoted(dir) + L" " + Quoted(input);
}

Job NewJob(const std::wstring& phaseDir, size_t i) {
    Job job;
    const std::wstring dir = phaseDir + L"\\" + std::to_wstring(i);
    ::CreateDirectoryW(dir.c_str(), nullptr);
    job.path = dir + L"\\job_1.ini";
    return job;
}

// Producers all started at once, or one after another (each waited for).
std::vector<Job> RunProducers(const std::wstring& phaseDir, const std::wstring& input, size_t count, bool atOnce) {
    ::CreateDirectoryW(phaseDir.c_str(), nullptr);
    std::vector<Job> jobs;
    std::vector<tlvr::ProcessHandles> running;
    for (size_t i = 0; i < count; ++i) {
        jobs.push_back(NewJob(phaseDir, i));
        jobs.back().started = ::GetTickCount64();
        tlvr::ProcessHandles producer = StartProcess(ProducerLine(phaseDir + L"\\" + std::to_wstring(i), input));
        if (atOnce) {
            running.push_back(std::move(producer));
        } else {
            jobs.back().submitted = WaitExit(producer, 600000) == 0;
        }
    }
    for (size_t i = 0; i < running.size(); ++i) jobs[i].submitted = WaitExit(running[i], 600000) == 0;
    return jobs;
}

PhaseResult Evaluate(const std::string& phase, const std::wstring& record, const std::vector<Job>& jobs,
                     std::map<std::wstring, Delivery>& seen) {
    PhaseResult result;
    result.phase = phase;
    result.jobs = jobs.size();
    for (const Job& job : jobs) {
        if (!job.submitted) {
            ++result.producerFailed;
            continue;
        }
        const auto found = seen.find(job.path);
        if (found == seen.end()) {
            ++result.lost;
            continue;
        }
        const std::vector<ULONGLONG>& stamps = found->second.stamps;
        if (stamps.size() == 1) ++result.once;
        else ++result.twice;
        const ULONGLONG first = *std::min_element(stamps.begin(), stamps.end());
        result.latencies.push_back(first > job.started ? first - job.started : 0);
        seen.erase(found);
    }
    (void)record;
    return result;
}

ULONGLONG Percentile(std::vector<ULONGLONG> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

void SetUpMode(const Mode& mode, const std::wstring& record) {
    ResetSettings();
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Log", g_log ? 1 : 0);
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Message Mode", 1);
    SetDword(HKEY_LOCAL_MACHINE, kKey + L"\\Defaults", L"TXT: Enabled", 1);
    std::wstring client = Quoted(BinPath(L"tlvrclient.exe")) + L" --record " + Quoted(record) + L" --stamp";
    if (mode.transferMode == 0) client += L" --quit";  // a new client per job: they must not pile up
    SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application", client);
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", mode.transferMode);
    SetString(HKEY_LOCAL_MACHINE, kKey, L"Target Window Class", kClientClass);
    SetString(HKEY_LOCAL_MACHINE, kKey, L"Clipboard Format", L"TALVERIN job");
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Message ID", 0x8000);
}

bool RunMode(const Mode& mode, const Options& options, const std::wstring& input) {
    const std::wstring modeDir = kRoot + L"\\" + Widen(mode.name);
    ::CreateDirectoryW(modeDir.c_str(), nullptr);
    const std::wstring record = modeDir + L"\\received.txt";
    ::DeleteFileW(record.c_str());
    SetUpMode(mode, record);
    CloseClients();

    Listener reports;  // the agent's reports (message mode)
    tlvr::ProcessHandles agent = StartAgentProcess();
    if (!agent.process) {
        std::printf("%s: the agent did not start\n", mode.name);
        return false;
    }
    tlvr::UniqueKernelHandle probe(
        ::OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, agent.processId));
    const AgentSample atStart = SampleAgent(probe.get());

    std::vector<PhaseResult> results;
    std::map<std::wstring, Delivery> seen;
    auto phase = [&](const std::string& name, const std::wstring& dir, size_t count, bool atOnce) {
        const std::vector<Job> jobs = RunProducers(modeDir + L"\\" + dir, input, count, atOnce);
        WaitForDeliveries(record, jobs);
        ::Sleep(1000);  // a second delivery of the same job would come now
        seen = ReadDeliveries(record);
        for (const PhaseResult& earlier : results) (void)earlier;
        results.push_back(Evaluate(name, record, jobs, seen));
    };
    phase("first job", L"first", 1, false);
    const AgentSample afterFirst = SampleAtRest(probe.get(), mode.name, "after the first job");
    if (options.burst > 0) phase("burst of " + std::to_string(options.burst), L"burst", options.burst, true);
    if (options.row > 0) phase(std::to_string(options.row) + " in a row", L"row", options.row, false);
    if (options.longRun > 0) phase("long run of " + std::to_string(options.longRun), L"long", options.longRun, false);
    const AgentSample atEnd = SampleAtRest(probe.get(), mode.name, "at the end");

    StopAgentProcess(agent);
    CloseClients();

    // Whatever reached the client that no job of this run sent.
    size_t stray = 0;
    {
        std::map<std::wstring, Delivery> all = ReadDeliveries(record);
        std::vector<std::wstring> known;
        for (auto& entry : all) {
            if (entry.first.rfind(modeDir, 0) != 0) stray += entry.second.stamps.size();
        }
    }

    bool ok = true;
    for (const PhaseResult& r : results) {
        std::printf(
            "%-12s %-22s jobs %5zu  once %5zu  lost %3zu  twice %3zu  producer failed %3zu  latency median %5llu ms  "
            "p95 %5llu ms\n",
            mode.name, r.phase.c_str(), r.jobs, r.once, r.lost, r.twice, r.producerFailed, Percentile(r.latencies, 0.5),
            Percentile(r.latencies, 0.95));
        ok = ok && r.lost == 0 && r.twice == 0 && r.producerFailed == 0;
    }
    std::printf("%-12s agent threads: start %ld, after the first job %ld, end %ld\n", mode.name, atStart.threads,
                afterFirst.threads, atEnd.threads);
    std::printf(
        "%-12s agent handles: start %ld, after the first job %ld, end %ld; private memory: start %llu KB, after the "
        "first job %llu KB, end %llu KB; stray deliveries %zu\n",
        mode.name, atStart.handles, afterFirst.handles, atEnd.handles, atStart.privateKb, afterFirst.privateKb,
        atEnd.privateKb, stray);
    std::fflush(stdout);
    const bool handlesFlat = atEnd.handles - afterFirst.handles <= kHandleSlack;
    if (!handlesFlat) {
        std::printf("%-12s the agent's handle count grew by %ld:", mode.name, atEnd.handles - afterFirst.handles);
        for (const auto& [type, n] : atEnd.byType) {
            const auto before = afterFirst.byType.find(type);
            const long grown = n - (before == afterFirst.byType.end() ? 0 : before->second);
            if (grown != 0) std::printf(" %s %+ld", Narrow(type).c_str(), grown);
        }
        std::printf("\n");
    }
    std::map<std::uint64_t, size_t> codes;
    for (const Broadcast& report : reports.Records()) ++codes[report.wParam];
    std::printf("%-12s reports:", mode.name);
    if (codes.empty()) std::printf(" none");
    for (const auto& [code, n] : codes) std::printf(" 0x%llX x%zu", static_cast<unsigned long long>(code), n);
    std::printf("\n");
    return ok && handlesFlat && stray == 0;
}

bool ParseCount(const wchar_t* text, int& value) {
    wchar_t* end = nullptr;
    const long n = std::wcstol(text, &end, 10);
    if (!end || *end || n < 0 || n > 100000) return false;
    value = static_cast<int>(n);
    return true;
}

bool ParseOptions(int argc, wchar_t** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::wstring a = argv[i];
        if (a == L"--strict") {
            options.strict = true;
        } else if (a == L"--log") {
            g_log = true;
        } else if (i + 1 < argc && a == L"--burst") {
            if (!ParseCount(argv[++i], options.burst)) return false;
        } else if (i + 1 < argc && a == L"--row") {
            if (!ParseCount(argv[++i], options.row)) return false;
        } else if (i + 1 < argc && a == L"--long") {
            if (!ParseCount(argv[++i], options.longRun)) return false;
        } else if (i + 1 < argc && a == L"--modes") {
            std::wstringstream list(argv[++i]);
            std::wstring name;
            while (std::getline(list, name, L',')) {
                const Mode* found = nullptr;
                for (const Mode& m : kModes)
                    if (Widen(m.name) == name) found = &m;
                if (!found) return false;
                options.modes.push_back(found);
            }
        } else {
            return false;
        }
    }
    if (options.modes.empty())
        for (const Mode& m : kModes) options.modes.push_back(&m);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fputs(
            "usage: loadrun [--burst N] [--row N] [--long N] [--modes commandline,copydata,clipboard] [--strict]\n",
            stderr);
        return 2;
    }
    InstallPrinter();
    ::CreateDirectoryW(kRoot.c_str(), nullptr);
    const std::wstring input = kRoot + L"\\letter.txt";
    WriteFileBytes(input, "Dear client,\nthis is a job of the load test.\n");
    bool ok = true;
    for (const Mode* mode : options.modes) ok = RunMode(*mode, options, input) && ok;
    ResetSettings();
    std::printf("load test: %s\n", ok ? "every job delivered once, handle count flat" : "FAILED");
    return options.strict && !ok ? 1 : 0;
}
