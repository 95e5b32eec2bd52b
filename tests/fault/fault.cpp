/*
 * Implements the shared helpers of the fault test declared in fault.h. Folder scans tell a new job
 * file from one made again under the same name, and further checks find whether a job's text and
 * pages survived. Registry and job-record scans report what a point left behind. Arm files in
 * kArms ask a tool to stop or act at a named point; WaitHeld learns which process stopped there,
 * and Release lets it go on. Shared state lives in g_idleThreads (the thread baseline that
 * StartAgent measures against), the arms folder and the client's record file kRecord, which
 * Deliveries rereads on each call. NextJobWorks and LeftBehindEverywhere fill an Outcome that
 * TableLine, Notes and Passed then report, and CleanUpPoint resets everything for the next point.
 */
#include "fault.h"

#include "harness/agent.h"
#include "harness/events.h"
#include "harness/files.h"
#include "harness/processes.h"
#include "harness/registry.h"

#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

using namespace harness;

namespace fault {

Options g_options;
long g_idleThreads = 0;
DWORD g_jobMs = 0;

namespace {

// How long a held helper or client may take to reach its point.
constexpr DWORD kHeldWait = 30000;

// The process image names that HelpersLeft reports and EndHelpers ends.
const wchar_t* const kHelpers[] = {L"preprocess.exe", L"progress.exe", L"tlvrdisp.exe", L"tlvrdisp_real.exe"};

// Names of values directly under kKey in HKLM that ValuesLeft treats as settings rather than
// leftovers; they are compared with the path below kKey, so a value of the same name in a subkey
// is still reported.
const std::set<std::wstring> kSettings = {L"Log",
                                          L"Message Mode",
                                          L"Client Application",
                                          L"Transfer Mode",
                                          L"Target Window Class",
                                          L"Target Window Title",
                                          L"Clipboard Format",
                                          L"Message ID"};

// kKey\Jobs\<current user name>; callers open it under HKEY_LOCAL_MACHINE.
std::wstring UserJobKey() { return kKey + L"\\Jobs\\" + CurrentUserName(); }

// Every value under the key and its subkeys, as "path\name".
void CollectValues(HKEY root, const std::wstring& path, std::vector<std::wstring>& out) {
    tlvr::UniqueKey key;
    // A key that cannot be opened adds nothing, so a missing tree yields an empty list rather than
    // an error.
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) return;
    for (DWORD i = 0;; ++i) {
        wchar_t name[512];
        DWORD length = 512;
        if (::RegEnumValueW(key.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        out.push_back(path + L"\\" + name);
    }
    // Subkey names are gathered first and recursed into only after this key's enumeration ends, so
    // only one enumeration index is walked at a time on this handle.
    std::vector<std::wstring> subkeys;
    for (DWORD i = 0;; ++i) {
        wchar_t name[512];
        DWORD length = 512;
        if (::RegEnumKeyExW(key.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        subkeys.push_back(name);
    }
    for (const std::wstring& sub : subkeys) CollectValues(root, path + L"\\" + sub, out);
}

// The string data of every value of a key (or of the named ones alone).
void CollectPaths(const std::wstring& keyPath, const std::vector<std::wstring>* only, std::set<std::wstring>& paths) {
    tlvr::UniqueKey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) return;
    for (DWORD i = 0;; ++i) {
        wchar_t name[512];
        DWORD length = 512;
        wchar_t data[1024] = {};
        // One wchar_t less than the buffer, so the zero-filled last slot still ends a string whose
        // stored data lacks its terminator.
        DWORD size = sizeof data - sizeof(wchar_t);
        DWORD type = 0;
        const LONG result =
            ::RegEnumValueW(key.get(), i, name, &length, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
        if (result == ERROR_NO_MORE_ITEMS) break;
        // Values too long for the buffers, or of any type but REG_SZ, are skipped, and enumeration
        // goes on with the next index.
        if (result != ERROR_SUCCESS || type != REG_SZ) continue;
        // With `only` set, just the listed value names count; this is how the values stored
        // directly under kKey are picked out.
        if (only && std::find(only->begin(), only->end(), std::wstring(name)) == only->end()) continue;
        paths.insert(data);
    }
}

std::wstring RecordsFolder() {
    wchar_t local[MAX_PATH] = {};
    const DWORD n = ::GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH);
    // GetEnvironmentVariableW returns the needed size when the buffer is too small, so n >=
    // MAX_PATH, like n == 0, gives an empty folder, and JobRecords then reports no records.
    return n > 0 && n < MAX_PATH ? std::wstring(local, n) + L"\\TALVERIN\\Records" : std::wstring();
}

// None of the process's threads may run: it was made suspended and never let go.
bool Suspended(DWORD processId) {
    // The snapshot holds threads of every process, so each entry is filtered by its owner id
    // below.
    tlvr::UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot) return false;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    size_t threads = 0, suspended = 0;
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more; more = ::Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID != processId) continue;
        ++threads;
        tlvr::UniqueKernelHandle thread(::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
        if (!thread) continue;
        // The count before this call: above zero, the thread was held already.
        const DWORD before = ::SuspendThread(thread.get());
        if (before != static_cast<DWORD>(-1)) {
            ::ResumeThread(thread.get());
            suspended += before > 0;
        }
    }
    // A thread that could not be opened still counts in `threads` but never in `suspended`, so
    // such a process reads as not suspended; a process with no threads found also reads false.
    return threads > 0 && suspended == threads;
}

}  // namespace

bool IsPowerCut(Fault fault) { return fault == Fault::PowerCutBurst || fault == Fault::PowerCutAfterDelivery; }

// 1 gives "copydata", 2 gives "clipboard", and any other mode, 0 included, gives "commandline".
const char* ModeName(DWORD mode) { return mode == 1 ? "copydata" : mode == 2 ? "clipboard" : "commandline"; }

// ---------------------------------------------------------------- files

std::vector<std::wstring> FilesIn(const std::wstring& dir, const std::wstring& pattern) {
    // Returns bare names, not paths; directories are skipped, and a folder that is missing or has
    // no match gives an empty list.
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

// The producer reuses the number of a job whose leftovers it removed: the
// file number and creation time tell the two apart.
std::map<std::wstring, std::uint64_t> FileStamps(const std::wstring& dir, const std::wstring& pattern) {
    std::map<std::wstring, std::uint64_t> stamps;
    for (const std::wstring& name : FilesIn(dir, pattern)) {
        tlvr::UniqueFile file(::CreateFileW((dir + L"\\" + name).c_str(), FILE_READ_ATTRIBUTES,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, 0, nullptr));
        BY_HANDLE_FILE_INFORMATION info{};
        // The stamp mixes the file index with the creation time, so a job file removed and written
        // again under the same name gets a new stamp even when the folder listing looks the same.
        if (file && ::GetFileInformationByHandle(file.get(), &info))
            stamps[name] = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow) ^
                           (static_cast<std::uint64_t>(info.ftCreationTime.dwHighDateTime) << 32 |
                            info.ftCreationTime.dwLowDateTime);
        else stamps[name] = 0;
    }
    return stamps;
}

std::wstring NewJobFile(const std::wstring& dir, const std::map<std::wstring, std::uint64_t>& before) {
    for (const auto& [name, stamp] : FileStamps(dir, L"job_*.ini")) {
        const auto found = before.find(name);
        // For example, with before = {job_1.ini: 5} and now {job_1.ini: 9, job_2.ini: 7},
        // job_1.ini is returned because its stamp changed; map order picks the first by name when
        // several are new.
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
            // Skipping "." and ".." keeps the recursion from climbing into the folder itself or
            // its parent.
            if (name == L"." || name == L"..") continue;
            const std::wstring path = dir + L"\\" + name;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) DeleteDirectory(path);
            else ::DeleteFileW(path.c_str());
        } while (::FindNextFileW(find, &data));
        ::FindClose(find);
    }
    ::RemoveDirectoryW(dir.c_str());
}

namespace {

// Text without blanks, line ends, form feeds and byte order marks: what a
// page layout may change.
std::wstring Letters(const std::wstring& text) {
    std::wstring out;
    for (wchar_t c : text)
        if (c > L' ' && c != 0xFEFF) out.push_back(c);
    return out;
}

std::wstring DecodeText(const std::vector<BYTE>& bytes) {
    // FF FE opens UTF-16 little-endian text; pairs are combined low byte first, and an odd
    // trailing byte is dropped.
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        std::wstring text;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2)
            text.push_back(static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8)));
        return text;
    }
    // Skips a UTF-8 byte order mark (EF BB BF) when present; other text goes to Widen whole.
    size_t start = bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF ? 3 : 0;
    return Widen(std::string(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end()));
}

}  // namespace

bool TextWhole(const std::wstring& jobFile, const std::wstring& printed) {
    const UINT count = ::GetPrivateProfileIntW(L"TXT", L"Count", 0, jobFile.c_str());
    // No count, or one above 1000, fails at once instead of looping over an unlikely number of
    // files.
    if (count == 0 || count > 1000) return false;
    std::wstring text;
    for (UINT i = 0; i < count; ++i) {
        const std::wstring name = JobString(jobFile, L"TXT", (L"File" + std::to_wstring(i)).c_str());
        if (name.empty() || !FileExists(name)) return false;
        text += DecodeText(ReadFileBytes(name));
    }
    // All text files are joined in order before comparing, so a page break may fall anywhere
    // without failing the check.
    return Letters(text) == Letters(printed);
}

bool JobFilesKept(const std::wstring& jobFile) {
    if (!FileExists(jobFile)) return false;
    const UINT count = ::GetPrivateProfileIntW(L"EMF", L"Count", 0, jobFile.c_str());
    // A job file listing no EMF pages counts as not kept.
    if (count == 0) return false;
    for (UINT i = 0; i < count; ++i) {
        const std::wstring page = JobString(jobFile, L"EMF", (L"File" + std::to_wstring(i)).c_str());
        if (page.empty() || !FileExists(page)) return false;
    }
    return true;
}

void AppendLine(const std::wstring& path, const std::string& line) {
    // FILE_APPEND_DATA puts each write at the end of the file, and OPEN_ALWAYS creates the file on
    // first use; a file that cannot be opened loses the line without any report.
    tlvr::UniqueFile file(::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return;
    const std::string text = line + "\n";
    DWORD written = 0;
    ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::FlushFileBuffers(file.get());
}

// ---------------------------------------------------------------- registry and records

std::vector<std::wstring> ValuesLeft() {
    std::vector<std::wstring> hklm, hkcu, left;
    CollectValues(HKEY_LOCAL_MACHINE, kKey, hklm);
    CollectValues(HKEY_CURRENT_USER, kKey, hkcu);
    for (const std::wstring& v : hklm) {
        // Cuts off kKey and its backslash, so "kKey\Jobs\Shared\x" is checked as "Jobs\Shared\x"
        // and, being neither a setting nor under Defaults, is reported.
        const std::wstring name = v.substr(kKey.size() + 1);
        if (kSettings.count(name) || name.rfind(L"Defaults\\", 0) == 0) continue;
        left.push_back(L"HKLM\\" + v);
    }
    for (const std::wstring& v : hkcu) {
        // The one value under kKey in HKCU that is not reported.
        if (v == kKey + L"\\Language") continue;
        left.push_back(L"HKCU\\" + v);
    }
    return left;
}

void DeleteValuesLeft() {
    for (const std::wstring& v : ValuesLeft()) {
        const HKEY root = v.rfind(L"HKLM\\", 0) == 0 ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
        // "HKLM\" and "HKCU\" are both five characters, so one cut serves either root; the
        // remaining path is split at its last backslash into key and value name.
        const std::wstring path = v.substr(5);
        const size_t slash = path.find_last_of(L'\\');
        tlvr::UniqueKey key;
        if (::RegOpenKeyExW(root, path.substr(0, slash).c_str(), 0, KEY_SET_VALUE, key.put()) == ERROR_SUCCESS)
            ::RegDeleteValueW(key.get(), path.substr(slash + 1).c_str());
    }
}

std::set<std::wstring> JobValuePaths() {
    std::set<std::wstring> paths;
    CollectPaths(UserJobKey(), nullptr, paths);
    CollectPaths(kKey + L"\\Jobs\\Shared", nullptr, paths);
    // Values directly under kKey with just these names also count as job values, alongside the two
    // jobs keys read above.
    const std::vector<std::wstring> oldPlace = {CurrentUserName(), L"Shared", L"SYSTEM", L"Print Job"};
    CollectPaths(kKey, &oldPlace, paths);
    return paths;
}

bool StoreJobValueAgain(const std::wstring& jobFile) {
    // The counter and the process id together keep each stored name new, across calls and across
    // test processes.
    static int counter = 0;
    tlvr::UniqueKey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, UserJobKey().c_str(), 0, KEY_SET_VALUE, key.put()) != ERROR_SUCCESS)
        return false;
    const std::wstring name =
        L"stored again " + std::to_wstring(::GetCurrentProcessId()) + L" " + std::to_wstring(++counter);
    return ::RegSetValueExW(key.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(jobFile.c_str()),
                            static_cast<DWORD>((jobFile.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

std::wstring Folded(const std::wstring& path) {
    std::wstring folded = path;
    // Uppercases in place, so records and values that differ only in letter case compare equal; an
    // empty path is skipped because it has no buffer to change.
    if (!folded.empty()) ::CharUpperBuffW(folded.data(), static_cast<DWORD>(folded.size()));
    return folded;
}

std::map<std::wstring, tlvr::RecordState> JobRecords() {
    std::map<std::wstring, tlvr::RecordState> records;
    const std::wstring folder = RecordsFolder();
    if (folder.empty()) return records;
    for (const std::wstring& name : FilesIn(folder, L"*.job")) {
        const std::vector<BYTE> bytes = ReadFileBytes(folder + L"\\" + name);
        const tlvr::RecordState state = tlvr::FoldRecord(
            tlvr::ParseRecordLines(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
        const std::wstring path(state.path.begin(), state.path.end());
        // A record without a path is still listed under a key made from its file name, so it shows
        // as in flight; when two records fold to the same path, the later one in FilesIn order
        // replaces the earlier.
        records[Folded(path.empty() ? L"<no claim line> " + name : path)] = state;
    }
    return records;
}

std::vector<std::wstring> RecordsInFlight() {
    std::vector<std::wstring> inFlight;
    for (const auto& [path, state] : JobRecords())
        if (!state.end) inFlight.push_back(path);
    return inFlight;
}

// ---------------------------------------------------------------- tools' fault points

void Arm(const wchar_t* point, const char* action) {
    ::DeleteFileW((kArms + L"\\" + point + L".held").c_str());
    WriteFileBytes(kArms + L"\\" + point + L".arm", action);
}

void ArmStanding(const wchar_t* point, const char* action) {
    ::DeleteFileW((kArms + L"\\" + point + L".runs").c_str());
    // Removing .runs first makes StandingRuns count visits from this arm on.
    WriteFileBytes(kArms + L"\\" + point + L".each", action);
}

// One line of the .runs file per visit; a missing file reads as zero.
size_t StandingRuns(const wchar_t* point) { return ReadLines(kArms + L"\\" + point + L".runs").size(); }

void Disarm() {
    // Deletes every file in kArms, ending single and standing arms, held markers and run counts
    // alike.
    for (const std::wstring& name : FilesIn(kArms)) ::DeleteFileW((kArms + L"\\" + name).c_str());
}

bool WaitHeld(const wchar_t* point, Held& held) {
    const std::wstring path = kArms + L"\\" + point + L".held";
    if (!WaitFor([&] { return FileExists(path); }, kHeldWait)) {
        ::DeleteFileW((kArms + L"\\" + point + L".arm").c_str());  // never claimed: the job did not get there
        return false;
    }
    const std::vector<BYTE> bytes = ReadFileBytes(path);
    // The .held file holds "<process id> <child id>"; a missing or unreadable number stays 0.
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    unsigned long a = 0, b = 0;
    in >> a >> b;
    held.processId = a;
    held.childId = b;
    ::DeleteFileW(path.c_str());
    // A zero process id fails even though the file appeared, since Release would have no event to
    // open.
    return held.processId != 0;
}

void Release(DWORD processId) {
    tlvr::UniqueKernelHandle event(
        ::OpenEventW(EVENT_MODIFY_STATE, FALSE, (L"TALVERIN_test_release_" + std::to_wstring(processId)).c_str()));
    // With no event by that name (the process has ended or never waited), nothing happens.
    if (event) ::SetEvent(event.get());
}

// ---------------------------------------------------------------- the agent, the client and the helpers

bool StartAgent(Agent& agent) {
    agent.process = StartAgentProcess(kBin + L"\\vpagent.exe");
    const bool ready = static_cast<bool>(agent.process.process);
    // The idle baseline only grows: it takes the larger of the first agent's count and this
    // process's count at start; a failed start keeps the old baseline.
    agent.idleThreads = ready ? std::max(g_idleThreads, ThreadCount(agent.process.processId)) : g_idleThreads;
    return ready;
}

void KillAgent(Agent& agent) {
    if (agent.process.process) {
        ::TerminateProcess(agent.process.process.get(), kCrash);
        ::WaitForSingleObject(agent.process.process.get(), 10000);
    }
    agent.process = {};
    // Waits up to 10000 ms for the user's print event to go, so that an agent started next does
    // not find the old one's event.
    WaitFor([] { return !EventExists(UserPrintEventName()); }, 10000);
}

void StopAgent(Agent& agent) {
    if (!agent.process.process) return;
    // Unlike KillAgent, the handles stay in `agent`, so AgentEnded can still query the process.
    if (!StopAgentProcess(agent.process)) std::printf("  (the agent did not end on its kill event)\n");
    WaitFor([] { return !EventExists(UserPrintEventName()); }, 10000);
}

bool AgentIdle(const Agent& agent) {
    // A running agent with no more threads than its idle baseline counts as idle; an agent without
    // a process never does.
    return agent.process.process && ThreadCount(agent.process.processId) <= agent.idleThreads;
}

bool AgentEnded(const Agent& agent) {
    // An agent with no process handle counts as ended; otherwise a zero-timeout wait checks
    // without blocking.
    return !agent.process.process || ::WaitForSingleObject(agent.process.process.get(), 0) == WAIT_OBJECT_0;
}

bool RestartAgent(Agent& agent) {
    // Drops the handles without ending the process, so it suits an agent that has already ended.
    agent.process = {};
    WaitFor([] { return !EventExists(UserPrintEventName()); }, 10000);
    return StartAgent(agent);
}

// "<mode> <number> <path>" lines of the client's record; a line not yet
// ended by its line feed is being written and left for the next look.
std::map<std::wstring, int> Deliveries(size_t* empty) {
    std::map<std::wstring, int> out;
    const std::vector<BYTE> bytes = ReadFileBytes(kRecord);
    std::string text(bytes.begin(), bytes.end());
    if (empty) *empty = 0;
    size_t pos = 0;
    // Only text up to the last line feed is read, so a half-written last line is left out until
    // its line feed arrives.
    for (size_t end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
        const std::string line = text.substr(pos, end - pos);
        const size_t first = line.find(' ');
        const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        // For example, "copydata 3 C:\x\job_1.ini" gives the path "C:\x\job_1.ini"; a line with
        // fewer than two spaces, or nothing after the second, counts as empty.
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
    // An empty path counts as never delivered without reading the record.
    if (jobFile.empty()) return 0;
    // The whole record is read again on every call, so this can be polled inside WaitFor.
    const std::map<std::wstring, int> seen = Deliveries();
    const auto found = seen.find(jobFile);
    return found == seen.end() ? 0 : found->second;
}

std::vector<std::wstring> HelpersLeft() {
    std::vector<std::wstring> left;
    for (const wchar_t* name : kHelpers)
        for (DWORD id : ProcessesNamed(name))
            left.push_back(std::wstring(name) + (Suspended(id) ? L" (suspended)" : L""));
    return left;
}

void EndHelpers() {
    for (const wchar_t* name : kHelpers)
        for (DWORD id : ProcessesNamed(name)) EndProcess(id, kCrash);
}

std::wstring ProducerLine(const std::wstring& dir, bool signal) {
    // With signal false, "--no-signal " is added, giving "<vpsubmit> --wait 10 --no-signal --dir
    // <dir> <input>".
    return Quoted(BinPath(L"vpsubmit.exe")) + L" --wait 10 " + (signal ? L"" : L"--no-signal ") + L"--dir " +
           Quoted(dir) + L" " + Quoted(kInput);
}

void Configure(const Point& point) {
    const std::wstring client =
        Quoted(BinPath(L"slowclient.exe")) + L" --record " + Quoted(kRecord) + L" --class " + Quoted(kClientClass);
    // The client command line sends what it receives to kRecord, which Deliveries reads, and opens
    // a window of kClientClass, which CleanUpPoint ends.
    SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application", client);
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", point.transferMode);
}

// ---------------------------------------------------------------- outcomes

bool NextJobWorks(const std::wstring& dir, Agent& agent, const std::wstring& printed, std::wstring& jobFile,
                  std::string& failure) {
    ::CreateDirectoryW(dir.c_str(), nullptr);
    // Stamps taken before the producer runs let NewJobFile tell its job from files already in the
    // folder, even one that reuses an old number.
    const std::map<std::wstring, std::uint64_t> before = FileStamps(dir, L"job_*.ini");
    const DWORD producerExit = Run(ProducerLine(dir, true));
    jobFile = NewJobFile(dir, before);
    if (producerExit != 0 || jobFile.empty()) {
        failure = "its producer failed (exit " + std::to_string(producerExit) + ")";
        return false;
    }
    const std::wstring path = jobFile;
    // Waits up to kNextJobWait for the first delivery of this job.
    if (!WaitFor([&] { return Delivered(path) > 0; }, kNextJobWait)) {
        failure = "it did not reach the client";
        return false;
    }
    WaitFor([&] { return AgentIdle(agent); }, 15000);  // a second delivery would come before
    const int delivered = Delivered(path);
    const bool whole = TextWhole(path, printed);
    // Exactly one delivery with whole text passes; two deliveries with broken text, for example,
    // give "it was delivered 2x, its text not whole".
    if (delivered != 1 || !whole)
        failure = "it was delivered " + std::to_string(delivered) + "x" + (whole ? "" : ", its text not whole");
    return delivered == 1 && whole;
}

void LeftBehindEverywhere(Outcome& o) {
    o.valuesLeft = ValuesLeft();
    o.recordsLeft = RecordsInFlight();
    o.processesLeft = HelpersLeft();
}

void CleanUpPoint(Agent& agent) {
    // The agent goes first, then its helpers and the client windows; the values, records and arms
    // are cleared only after that.
    StopAgent(agent);
    EndHelpers();
    EndWindowsOfClass(kClientClass);
    DeleteValuesLeft();
    ClearJobRecords();
    Disarm();
}

namespace {

std::string Joined(const std::vector<std::wstring>& items) {
    std::map<std::wstring, int> counted;
    // Duplicates are counted and listed once, in map order: {"b", "a", "b"} gives "a, b x2".
    for (const std::wstring& item : items) ++counted[item];
    std::string out;
    for (const auto& [item, n] : counted)
        out += (out.empty() ? "" : ", ") + Narrow(item) + (n > 1 ? " x" + std::to_string(n) : "");
    return out;
}

}  // namespace

void PrintHeader() {
    std::printf("\n%-29s %-11s %4s %6s %4s %8s %4s %5s %6s %5s %6s %4s %-44s %-8s %s\n", "point", "mode", "jobs",
                "faults", "once", "reported", "lost", "twice", "broken", "false", "unmade", "back", "left behind",
                "next job", "checks");
}

std::string TableLine(const Point& point, const Outcome& o) {
    const std::string left = std::to_string(o.filesLeft) + " files, " + std::to_string(o.valuesLeft.size()) +
                             " values, " + std::to_string(o.recordsLeft.size()) + " records, " +
                             std::to_string(o.processesLeft.size()) + " processes";
    char line[512];
    std::snprintf(line, sizeof line, "%-29s %-11s %4zu %6zu %4zu %8zu %4zu %5zu %6zu %5zu %6zu %4zu %-44s %-8s %s",
                  point.name, ModeName(point.transferMode), o.jobs, o.faults, o.once, o.reported, o.lost, o.twice,
                  o.broken, o.falseReports, o.unmade + o.refused, o.cutBack, left.c_str(),
                  o.nextJobWorks ? "works" : "FAILS", o.failures.empty() ? "ok" : "FAILED");
    return line;
}

std::string Notes(const Point& point, const Outcome& o) {
    std::string note = std::string(point.name) + ":";
    for (const std::string& d : o.details) note += "\n    " + d;
    for (const std::string& f : o.failures) note += "\n    FAILED: " + f;
    if (!o.valuesLeft.empty()) note += "\n    values left: " + Joined(o.valuesLeft);
    if (!o.recordsLeft.empty()) note += "\n    records left in flight: " + Joined(o.recordsLeft);
    if (!o.processesLeft.empty()) note += "\n    processes left: " + Joined(o.processesLeft);
    if (o.emptyHandovers)
        note += "\n    hand-overs that reached the client without a job path: " + std::to_string(o.emptyHandovers);
    return note;
}

bool Passed(const Outcome& o, size_t expectedJobs) {
    // Reported, once, cut-back, refused and unmade counts are shown but do not decide the result;
    // every other count and list must be zero or empty, and the job count must match.
    return o.lost == 0 && o.twice == 0 && o.broken == 0 && o.falseReports == 0 && o.filesLeft == 0 &&
           o.valuesLeft.empty() && o.recordsLeft.empty() && o.processesLeft.empty() && o.nextJobWorks &&
           o.failures.empty() && o.jobs == expectedJobs;
}

}  // namespace fault
