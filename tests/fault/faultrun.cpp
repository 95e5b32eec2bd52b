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
//
// Every ended process gets the exit code of a crash. An agent that was ended
// is started again, and each job is waited for (bounded) until it reached the
// client or was reported and the agent is idle again. After the jobs of a
// point one more job is printed: the next job must work. Per point it prints
// the jobs, how many of them met their fault, and how many were delivered once,
// reported (a broadcast in message mode, not delivered), lost silently,
// delivered twice, delivered broken without a report (no text, a missing,
// cut or empty text file while the producer printed text), what was left
// behind (job and page files, helper processes, job values and any other
// value under HKLM/HKCU\Software\TALVERIN that is not a setting), and whether
// the next job worked.
//
//   faultrun.exe [--jobs N] [--points LIST] [--settle MS] [--preprocessor-wait MS] [--strict]
//
// LIST is a comma-separated choice of point names (as printed; all by
// default). With --strict the exit code is 1 when any job was lost silently,
// delivered twice or delivered broken without a report, anything was left
// behind, or a next job did not work.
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
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace harness;

namespace {

const std::wstring kKey = L"Software\\TALVERIN";
const std::wstring kRoot = L"C:\\tlvr_fault";
const std::wstring kBin = kRoot + L"\\bin";
const std::wstring kArms = kRoot + L"\\arms";
const std::wstring kRecord = kRoot + L"\\received.txt";
const std::wstring kInput = kRoot + L"\\letter.txt";
const std::wstring kClientClass = L"TALVERIN slow client";
// The exit code every ended process gets: that of a crash.
constexpr UINT kCrash = 0xC0000005;
// How long a held helper or client may take to reach its point.
constexpr DWORD kHeldWait = 30000;
// How long the next job may take to reach the client.
constexpr DWORD kNextJobWait = 60000;

enum class Fault {
    AgentBeforePickup,
    AgentAfterPickup,
    AgentInConversion,
    AgentInHandover,
    ConverterEnded,
    ClientEnded,
    PreprocessorHung,
    ProducerEnded
};

struct Point {
    const char* name;
    Fault fault;
    DWORD transferMode;
};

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
};

const char* ModeName(DWORD mode) { return mode == 1 ? "copydata" : mode == 2 ? "clipboard" : "commandline"; }

struct Options {
    int jobs = 6;
    DWORD settle = 20000;
    DWORD preprocessorWait = 0;
    bool strict = false;
    std::vector<const Point*> points;
};

Options g_options;

// ---------------------------------------------------------------- processes

// The helpers an agent starts; one still running once the agent is idle was
// left behind.
const wchar_t* const kHelpers[] = {L"preprocess.exe", L"progress.exe", L"tlvrdisp.exe", L"tlvrdisp_real.exe"};

void EndHelpers() {
    for (const wchar_t* name : kHelpers)
        for (DWORD id : ProcessesNamed(name)) EndProcess(id, kCrash);
}

// ---------------------------------------------------------------- files

std::vector<std::wstring> FilesIn(const std::wstring& dir, const std::wstring& pattern = L"*") {
    std::vector<std::wstring> files;
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW((dir + L"\\" + pattern).c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return files;
    do {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) files.push_back(data.cFileName);
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    return files;
}

// Each file of a folder with what tells one file from another of the same
// name made later: the producer reuses the number of a job whose leftovers it
// removed.
std::map<std::wstring, std::uint64_t> FileStamps(const std::wstring& dir, const std::wstring& pattern = L"*") {
    std::map<std::wstring, std::uint64_t> stamps;
    for (const std::wstring& name : FilesIn(dir, pattern)) {
        tlvr::UniqueFile file(::CreateFileW((dir + L"\\" + name).c_str(), FILE_READ_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                            0, nullptr));
        BY_HANDLE_FILE_INFORMATION info{};
        if (file && ::GetFileInformationByHandle(file.get(), &info))
            stamps[name] = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow) ^
                           (static_cast<std::uint64_t>(info.ftCreationTime.dwHighDateTime) << 32 |
                            info.ftCreationTime.dwLowDateTime);
        else
            stamps[name] = 0;
    }
    return stamps;
}

// A job file that came, or came again, since `before`.
std::wstring NewJobFile(const std::wstring& dir, const std::map<std::wstring, std::uint64_t>& before) {
    for (const auto& [name, stamp] : FileStamps(dir, L"job_*.ini")) {
        const auto found = before.find(name);
        if (found == before.end() || found->second != stamp) return dir + L"\\" + name;
    }
    return {};
}

void DeleteDirectory(const std::wstring& dir) {
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW((dir + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = data.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring path = dir + L"\\" + name;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) DeleteDirectory(path);
            else ::DeleteFileW(path.c_str());
        } while (::FindNextFileW(find, &data));
        ::FindClose(find);
    }
    ::RemoveDirectoryW(dir.c_str());
}

// Text without blanks, line ends, form feeds and byte order marks: what a
// page layout may change.
std::wstring Letters(const std::wstring& text) {
    std::wstring out;
    for (wchar_t c : text)
        if (c > L' ' && c != 0xFEFF) out.push_back(c);
    return out;
}

std::wstring DecodeText(const std::vector<BYTE>& bytes) {
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        std::wstring text;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) text.push_back(static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8)));
        return text;
    }
    size_t start = bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF ? 3 : 0;
    return Widen(std::string(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end()));
}

// The job's text files, as the client finds them, hold the whole text the
// producer printed.
bool TextWhole(const std::wstring& jobFile, const std::wstring& printed) {
    const UINT count = ::GetPrivateProfileIntW(L"TXT", L"Count", 0, jobFile.c_str());
    if (count == 0 || count > 1000) return false;
    std::wstring text;
    for (UINT i = 0; i < count; ++i) {
        const std::wstring name = JobString(jobFile, L"TXT", (L"File" + std::to_wstring(i)).c_str());
        if (name.empty() || !FileExists(name)) return false;
        text += DecodeText(ReadFileBytes(name));
    }
    return Letters(text) == Letters(printed);
}

// ---------------------------------------------------------------- registry

const std::set<std::wstring> kSettings = {L"Log",         L"Message Mode",       L"Client Application",
                                          L"Transfer Mode", L"Target Window Class", L"Target Window Title",
                                          L"Clipboard Format", L"Message ID"};

// Every value under the key and its subkeys, as "path\name".
void CollectValues(HKEY root, const std::wstring& path, std::vector<std::wstring>& out) {
    tlvr::UniqueKey key;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) return;
    for (DWORD i = 0;; ++i) {
        wchar_t name[512];
        DWORD length = 512;
        if (::RegEnumValueW(key.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        out.push_back(path + L"\\" + name);
    }
    std::vector<std::wstring> subkeys;
    for (DWORD i = 0;; ++i) {
        wchar_t name[512];
        DWORD length = 512;
        if (::RegEnumKeyExW(key.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        subkeys.push_back(name);
    }
    for (const std::wstring& sub : subkeys) CollectValues(root, path + L"\\" + sub, out);
}

// Job values and records of jobs in flight: whatever is not a setting.
std::vector<std::wstring> ValuesLeft() {
    std::vector<std::wstring> hklm, hkcu, left;
    CollectValues(HKEY_LOCAL_MACHINE, kKey, hklm);
    CollectValues(HKEY_CURRENT_USER, kKey, hkcu);
    for (const std::wstring& v : hklm) {
        const std::wstring name = v.substr(kKey.size() + 1);
        if (kSettings.count(name) || name.rfind(L"Defaults\\", 0) == 0) continue;
        left.push_back(L"HKLM\\" + v);
    }
    for (const std::wstring& v : hkcu) {
        if (v == kKey + L"\\Language") continue;
        left.push_back(L"HKCU\\" + v);
    }
    return left;
}

void DeleteValuesLeft() {
    for (const std::wstring& v : ValuesLeft()) {
        const HKEY root = v.rfind(L"HKLM\\", 0) == 0 ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
        const std::wstring path = v.substr(5);
        const size_t slash = path.find_last_of(L'\\');
        tlvr::UniqueKey key;
        if (::RegOpenKeyExW(root, path.substr(0, slash).c_str(), 0, KEY_SET_VALUE, key.put()) == ERROR_SUCCESS)
            ::RegDeleteValueW(key.get(), path.substr(slash + 1).c_str());
    }
}

// The job files the job values name.
std::set<std::wstring> JobValuePaths() {
    std::set<std::wstring> paths;
    tlvr::UniqueKey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) return paths;
    for (const std::wstring& name : {CurrentUserName(), std::wstring(L"Shared"), std::wstring(L"SYSTEM"),
                                     std::wstring(L"Print Job")}) {
        wchar_t data[1024] = {};
        DWORD size = sizeof data - sizeof(wchar_t);
        if (::RegQueryValueExW(key.get(), name.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size) ==
            ERROR_SUCCESS)
            paths.insert(data);
    }
    return paths;
}

bool JobValueThere() { return !JobValuePaths().empty(); }

// ---------------------------------------------------------------- fault points of the tools

void Arm(const wchar_t* point, const char* action) {
    ::DeleteFileW((kArms + L"\\" + point + L".held").c_str());
    WriteFileBytes(kArms + L"\\" + point + L".arm", action);
}

void Disarm() {
    for (const std::wstring& name : FilesIn(kArms)) ::DeleteFileW((kArms + L"\\" + name).c_str());
}

struct Held {
    DWORD processId = 0;
    DWORD childId = 0;
};

// Waits until a tool stands at the point.
bool WaitHeld(const wchar_t* point, Held& held) {
    const std::wstring path = kArms + L"\\" + point + L".held";
    if (!WaitFor([&] { return FileExists(path); }, kHeldWait)) {
        ::DeleteFileW((kArms + L"\\" + point + L".arm").c_str());  // never claimed: the job did not get there
        return false;
    }
    const std::vector<BYTE> bytes = ReadFileBytes(path);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    unsigned long a = 0, b = 0;
    in >> a >> b;
    held.processId = a;
    held.childId = b;
    ::DeleteFileW(path.c_str());
    return held.processId != 0;
}

void Release(DWORD processId) {
    tlvr::UniqueKernelHandle event(
        ::OpenEventW(EVENT_MODIFY_STATE, FALSE, (L"TALVERIN_test_release_" + std::to_wstring(processId)).c_str()));
    if (event) ::SetEvent(event.get());
}

// ---------------------------------------------------------------- the agent

struct Agent {
    tlvr::ProcessHandles process;
    long idleThreads = 0;
};

// The idle thread count of the first agent; an agent that keeps a thread of
// its own from its start counts as idle with that one too.
long g_idleThreads = 0;

bool StartAgent(Agent& agent) {
    agent.process = StartAgentProcess(kBin + L"\\vpagent.exe");
    const bool ready = static_cast<bool>(agent.process.process);
    agent.idleThreads = ready ? std::max(g_idleThreads, ThreadCount(agent.process.processId)) : g_idleThreads;
    return ready;
}

// Ends the agent as a crash, a log-off or an upgrade's kill would.
void KillAgent(Agent& agent) {
    if (agent.process.process) {
        ::TerminateProcess(agent.process.process.get(), kCrash);
        ::WaitForSingleObject(agent.process.process.get(), 10000);
    }
    agent.process = {};
    WaitFor([] { return !EventExists(UserPrintEventName()); }, 10000);
}

void StopAgent(Agent& agent) {
    if (!agent.process.process) return;
    if (!StopAgentProcess(agent.process)) std::printf("  (the agent did not end on its kill event)\n");
    WaitFor([] { return !EventExists(UserPrintEventName()); }, 10000);
}

// No processing thread left: as few threads as when it waited idle at first.
bool AgentIdle(const Agent& agent) {
    return agent.process.process && ThreadCount(agent.process.processId) <= agent.idleThreads;
}

// ---------------------------------------------------------------- records and reports

// "<mode> <number> <path>" lines of the client's record; a line not yet
// ended by its line feed is being written and left for the next look.
std::map<std::wstring, int> Deliveries(size_t* empty = nullptr) {
    std::map<std::wstring, int> out;
    const std::vector<BYTE> bytes = ReadFileBytes(kRecord);
    std::string text(bytes.begin(), bytes.end());
    if (empty) *empty = 0;
    size_t pos = 0;
    for (size_t end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
        const std::string line = text.substr(pos, end - pos);
        const size_t first = line.find(' ');
        const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        const std::string path = second == std::string::npos ? std::string() : line.substr(second + 1);
        if (path.empty()) {
            if (empty) ++*empty;
        } else {
            ++out[Widen(path)];
        }
    }
    return out;
}

int Delivered(const std::wstring& jobFile) {
    if (jobFile.empty()) return 0;
    const std::map<std::wstring, int> seen = Deliveries();
    const auto found = seen.find(jobFile);
    return found == seen.end() ? 0 : found->second;
}

// ---------------------------------------------------------------- jobs

struct Job {
    std::wstring dir;
    std::wstring jobFile;    // empty: the producer made none
    DWORD producerExit = 0;  // kCrash: ended by the test
    bool faultMet = false;   // the process was ended at the point
    std::string note;
    size_t reportsFrom = 0, reportsTo = 0;
};

struct Outcome {
    size_t jobs = 0, faults = 0, once = 0, reported = 0, lost = 0, twice = 0, broken = 0, refused = 0, unmade = 0;
    size_t filesLeft = 0;
    std::vector<std::wstring> valuesLeft;
    std::vector<std::wstring> processesLeft;
    size_t emptyHandovers = 0;
    bool nextJobWorks = false;
    std::vector<std::string> details;
};

std::wstring ProducerLine(const std::wstring& dir, bool signal) {
    return Quoted(BinPath(L"vpsubmit.exe")) + L" --wait 10 " + (signal ? L"" : L"--no-signal ") + L"--dir " +
           Quoted(dir) + L" " + Quoted(kInput);
}

class PointRun {
public:
    PointRun(const Point& point, Listener& reports, const std::wstring& printed)
        : point_(point), reports_(reports), printed_(printed), dir_(kRoot + L"\\" + Widen(point.name)) {}

    Outcome Run() {
        ::CreateDirectoryW(dir_.c_str(), nullptr);
        Configure();
        if (!StartAgent(agent_)) {
            Outcome outcome;
            outcome.details.push_back("the agent did not start");
            return outcome;
        }
        (void)Deliveries(&emptyBefore_);
        std::vector<Job> jobs;
        for (int i = 0; i < g_options.jobs; ++i) jobs.push_back(RunJob(i));
        Outcome outcome = Evaluate(jobs);
        outcome.nextJobWorks = NextJobWorks();
        if (!outcome.nextJobWorks) outcome.details.push_back("next job: " + nextFailure_);
        LeftBehind(jobs, outcome);
        CleanUp();
        return outcome;
    }

private:
    void Configure() {
        const std::wstring client = Quoted(BinPath(L"slowclient.exe")) + L" --record " + Quoted(kRecord) + L" --class " +
                                    Quoted(kClientClass);
        SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application", client);
        SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", point_.transferMode);
    }

    std::wstring JobDir(int i) const {
        if (point_.fault == Fault::ProducerEnded) return dir_ + L"\\jobs";
        return dir_ + L"\\" + std::to_wstring(i);
    }

    Job RunJob(int i) {
        Job job;
        job.dir = JobDir(i);
        ::CreateDirectoryW(job.dir.c_str(), nullptr);
        job.reportsFrom = reports_.Records().size();
        if (point_.fault == Fault::ProducerEnded) {
            RunProducerFault(job, i);
        } else {
            RunFault(job, i);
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
                    WaitFor([&] { return !FilesIn(job.dir, L"*.txt").empty() || !ProcessRunning(held.childId); }, 20000);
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
        case Fault::ProducerEnded:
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

    bool Settled(const Job& job) const {
        const bool outcome = Delivered(job.jobFile) > 0 || reports_.Records().size() > job.reportsFrom;
        if (point_.fault == Fault::ProducerEnded && job.producerExit != 0)
            return (outcome || !JobValueThere()) && AgentIdle(agent_);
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
            o.faults += job.faultMet;
            const auto found = job.jobFile.empty() ? seen.end() : seen.find(job.jobFile);
            const int delivered = found == seen.end() ? 0 : found->second;
            std::string codes;
            for (size_t r = job.reportsFrom; r < job.reportsTo && r < all.size(); ++r) {
                char code[32];
                std::snprintf(code, sizeof code, " 0x%llX", static_cast<unsigned long long>(all[r].wParam));
                codes += code;
            }
            const bool reported = !codes.empty();
            const bool producerEnded = point_.fault == Fault::ProducerEnded && job.producerExit == kCrash;
            std::string what;
            if (delivered > 0) {
                if (delivered == 1) ++o.once;
                else ++o.twice;
                const bool whole = TextWhole(job.jobFile, printed_);
                if (!whole && !reported) ++o.broken;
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
            o.details.push_back("job " + std::to_string(n + 1) + ": " + what);
        }
        return o;
    }

    // One more job, without any fault: it must reach the client, whole.
    bool NextJobWorks() {
        const std::wstring dir = point_.fault == Fault::ProducerEnded ? dir_ + L"\\jobs" : dir_ + L"\\next";
        ::CreateDirectoryW(dir.c_str(), nullptr);
        Job job;
        job.dir = dir;
        const DWORD producerExit = Produce(job);
        if (producerExit != 0 || job.jobFile.empty()) {
            nextFailure_ = "its producer failed (exit " + std::to_string(producerExit) + ")";
            return false;
        }
        const std::wstring jobFile = job.jobFile;
        next_ = jobFile;
        if (!WaitFor([&] { return Delivered(jobFile) > 0; }, kNextJobWait)) {
            nextFailure_ = "it did not reach the client";
            return false;
        }
        WaitFor([&] { return AgentIdle(agent_); }, 15000);  // a second delivery would come before
        const int delivered = Delivered(jobFile);
        const bool whole = TextWhole(jobFile, printed_);
        if (delivered != 1 || !whole)
            nextFailure_ = "it was delivered " + std::to_string(delivered) + "x" + (whole ? "" : ", its text not whole");
        return delivered == 1 && whole;
    }

    // Files of jobs that nobody was told of, pages of delivered jobs, the
    // producers' leftovers, helper processes, values.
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
        o.valuesLeft = ValuesLeft();
        for (const wchar_t* name : kHelpers)
            for (DWORD id : ProcessesNamed(name)) {
                (void)id;
                o.processesLeft.push_back(name);
            }
    }

    void CleanUp() {
        StopAgent(agent_);
        EndHelpers();
        EndWindowsOfClass(kClientClass);
        DeleteValuesLeft();
        Disarm();
    }

    const Point& point_;
    Listener& reports_;
    const std::wstring& printed_;
    const std::wstring dir_;
    Agent agent_;
    std::wstring next_;
    std::string nextFailure_;
    size_t emptyBefore_ = 0;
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
           CopyProgram(L"hang_converter.exe", L"tlvrdisp.exe") && CopyProgram(L"preprocess_test.exe", L"preprocess.exe");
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
// went through: the measure of "idle" for every later agent.
bool MeasureIdleAgent(const std::wstring& printed) {
    Agent agent;
    SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application",
              Quoted(BinPath(L"slowclient.exe")) + L" --record " + Quoted(kRecord));
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 0);
    if (!StartAgent(agent)) return false;
    const long atStart = ThreadCount(agent.process.processId);
    const std::wstring dir = kRoot + L"\\warm-up";
    ::CreateDirectoryW(dir.c_str(), nullptr);
    const bool produced = Run(ProducerLine(dir, true)) == 0;
    const std::wstring jobFile = dir + L"\\job_1.ini";
    const bool delivered = produced && WaitFor([&] { return Delivered(jobFile) > 0; }, kNextJobWait);
    // The job's thread ends soon after the delivery.
    WaitFor([&] { return ThreadCount(agent.process.processId) <= atStart; }, 15000);
    g_idleThreads = ThreadCount(agent.process.processId);
    StopAgent(agent);
    EndWindowsOfClass(kClientClass);
    const bool whole = delivered && TextWhole(jobFile, printed);
    std::printf("warm-up job: %s; the idle agent has %ld threads\n",
                whole ? "delivered whole" : delivered ? "delivered, text NOT whole" : "NOT delivered",
                g_idleThreads);
    return whole;
}

std::string Joined(const std::vector<std::wstring>& items) {
    std::map<std::wstring, int> counted;
    for (const std::wstring& item : items) ++counted[item];
    std::string out;
    for (const auto& [item, n] : counted)
        out += (out.empty() ? "" : ", ") + Narrow(item) + (n > 1 ? " x" + std::to_string(n) : "");
    return out;
}

bool ParseNumber(const wchar_t* text, unsigned long max, unsigned long& value) {
    wchar_t* end = nullptr;
    value = std::wcstoul(text, &end, 10);
    return end && !*end && value <= max;
}

bool ParseOptions(int argc, wchar_t** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::wstring a = argv[i];
        unsigned long n = 0;
        if (a == L"--strict") {
            g_options.strict = true;
        } else if (i + 1 < argc && a == L"--jobs" && ParseNumber(argv[i + 1], 1000, n) && n > 0) {
            g_options.jobs = static_cast<int>(n);
            ++i;
        } else if (i + 1 < argc && a == L"--settle" && ParseNumber(argv[i + 1], 600000, n)) {
            g_options.settle = n;
            ++i;
        } else if (i + 1 < argc && a == L"--preprocessor-wait" && ParseNumber(argv[i + 1], 3600000, n)) {
            g_options.preprocessorWait = n;
            ++i;
        } else if (i + 1 < argc && a == L"--points") {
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
    if (g_options.points.empty())
        for (const Point& p : kPoints) g_options.points.push_back(&p);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (!ParseOptions(argc, argv)) {
        std::fputs("usage: faultrun [--jobs N] [--points LIST] [--settle MS] [--preprocessor-wait MS] [--strict]\n",
                   stderr);
        return 2;
    }
    InstallPrinter();
    DeleteDirectory(kRoot);
    ::CreateDirectoryW(kRoot.c_str(), nullptr);
    if (!SetUpPrograms()) return 2;
    // The agents started here pass it on to the stand-ins and the client.
    ::SetEnvironmentVariableW(L"TALVERIN_TEST_ARM_DIR", kArms.c_str());
    // A copy-data client that is held must not keep a job's thread for minutes.
    ::SetEnvironmentVariableW(L"TALVERIN_TEST_SEND_LIMIT", L"15000");
    const std::wstring printed = Letter();
    const std::string utf8 = Narrow(printed);
    WriteFileBytes(kInput, utf8);
    SetUpSettings();
    EndWindowsOfClass(kClientClass);

    Listener reports;  // the programs' reports (message mode)
    if (!MeasureIdleAgent(printed)) {
        std::printf("fault test: the road does not work without faults\n");
        ResetSettings();
        return 1;
    }

    std::printf("\n%-30s %-11s %4s %6s %4s %8s %4s %5s %6s %7s %-32s %s\n", "point", "mode", "jobs", "faults", "once",
                "reported", "lost", "twice", "broken", "unmade", "left behind", "next job");
    bool ok = true;
    std::vector<std::string> notes;
    for (const Point* point : g_options.points) {
        PointRun run(*point, reports, printed);
        const Outcome o = run.Run();
        std::string left = std::to_string(o.filesLeft) + " files, " + std::to_string(o.valuesLeft.size()) +
                           " values, " + std::to_string(o.processesLeft.size()) + " processes";
        std::printf("%-30s %-11s %4zu %6zu %4zu %8zu %4zu %5zu %6zu %7zu %-32s %s\n", point->name,
                    ModeName(point->transferMode), o.jobs, o.faults, o.once, o.reported, o.lost, o.twice, o.broken,
                    o.unmade + o.refused, left.c_str(), o.nextJobWorks ? "works" : "FAILS");
        std::fflush(stdout);
        std::string note = std::string(point->name) + ":";
        for (const std::string& d : o.details) note += "\n    " + d;
        if (!o.valuesLeft.empty()) note += "\n    values left: " + Joined(o.valuesLeft);
        if (!o.processesLeft.empty()) note += "\n    processes left: " + Joined(o.processesLeft);
        if (o.emptyHandovers) note += "\n    hand-overs that reached the client without a job path: " + std::to_string(o.emptyHandovers);
        notes.push_back(note);
        ok = ok && o.lost == 0 && o.twice == 0 && o.broken == 0 && o.filesLeft == 0 && o.valuesLeft.empty() &&
             o.processesLeft.empty() && o.nextJobWorks && o.jobs == static_cast<size_t>(g_options.jobs);
    }
    std::printf("\n(unmade: the producer was ended before it handed the job over, or refused it)\n");
    for (const std::string& note : notes) std::printf("%s\n", note.c_str());
    std::map<std::uint64_t, size_t> codes;
    for (const Broadcast& report : reports.Records()) ++codes[report.wParam];
    std::printf("reports:");
    if (codes.empty()) std::printf(" none");
    for (const auto& [code, n] : codes) std::printf(" 0x%llX x%zu", static_cast<unsigned long long>(code), n);
    std::printf("\nfault test: %s\n", ok ? "no job lost, none twice, none broken, nothing left behind" : "FAILED");
    reports.Stop();
    ResetSettings();
    return g_options.strict && !ok ? 1 : 0;
}
