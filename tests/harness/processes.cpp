/*
 * Starts, waits for and ends the programs under test, and finds processes by executable name.
 * Every start goes through Launch, which retries up to three times and can redirect standard
 * handles. WaitExit sits under Run, StartAndWaitFor and StopAgentProcess, and it terminates a
 * process that runs past its timeout, so callers do not leave processes behind. Process and thread
 * lookups take Toolhelp snapshots, so each result reflects one moment only.
 */
#include "harness/processes.h"

#include "harness/files.h"

#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>

namespace harness {

namespace {

// Under Wine a start among many at once now and then fails with a transient
// error (1359 was seen); the programs retry such starts, and so does the
// harness, so that a test fails for what it tests.
tlvr::ProcessHandles Launch(const std::wstring& commandLine, HANDLE input, HANDLE output, const wchar_t* environment,
                            DWORD creationFlags = 0) {
    tlvr::ProcessHandles result;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // Standard handles are redirected only when an output handle is given, and handle inheritance
    // is turned on only then.
    if (output) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = input;
        startup.hStdOutput = startup.hStdError = output;
    }
    constexpr int kAttempts = 3;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (attempt > 0) ::Sleep(200);
        std::wstring line = commandLine;  // the call may write into its buffer
        PROCESS_INFORMATION info{};
        // CREATE_UNICODE_ENVIRONMENT is needed because the environment blocks built here are wide
        // strings.
        if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, output ? TRUE : FALSE,
                             creationFlags | (environment ? CREATE_UNICODE_ENVIRONMENT : 0),
                             const_cast<wchar_t*>(environment), nullptr, &startup, &info)) {
            result.process.reset(info.hProcess);
            result.thread.reset(info.hThread);
            result.processId = info.dwProcessId;
            return result;
        }
        std::fprintf(stderr, "harness: start of %ls failed (error %lu)\n", commandLine.c_str(), ::GetLastError());
    }
    // After three failed attempts the handles are empty and processId stays unset.
    return result;
}

void ForEachProcessNamed(const wchar_t* name, const std::function<void(const PROCESSENTRY32W&)>& visit, bool& listed) {
    tlvr::UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    // Lets callers tell an empty result apart from a snapshot that could not be taken.
    listed = static_cast<bool>(snapshot);
    if (!snapshot) return;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry))
        if (_wcsicmp(entry.szExeFile, name) == 0) visit(entry);
}

}  // namespace

std::wstring BinDir() {
    wchar_t buffer[MAX_PATH * 4];
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH * 4);
    std::wstring path(buffer, n);
    // Keeps the trailing backslash, so BinPath can append a bare file name.
    return path.substr(0, path.find_last_of(L'\\') + 1);
}

std::wstring BinPath(const std::wstring& name) { return BinDir() + name; }

// Keeps a path with spaces together as one argument.
std::wstring Quoted(const std::wstring& path) { return L"\"" + path + L"\""; }

bool WaitFor(const std::function<bool()>& condition, DWORD timeoutMs) {
    const ULONGLONG start = ::GetTickCount64();
    for (;;) {
        // The condition is checked before the time, so it is evaluated at least once and a
        // condition that already holds succeeds even with a timeout of 0.
        if (condition()) return true;
        if (::GetTickCount64() - start >= timeoutMs) return false;
        ::Sleep(20);
    }
}

tlvr::ProcessHandles StartProcess(const std::wstring& commandLine, const wchar_t* environment, DWORD creationFlags) {
    // The programs' own console output stays out of the test report.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // The NUL handle must be inheritable to serve as the child's standard input, output and error.
    tlvr::UniqueFile nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       &inherit, OPEN_EXISTING, 0, nullptr));
    return Launch(commandLine, nul.get(), nul.get(), environment, creationFlags);
}

tlvr::ProcessHandles StartProcessWritingTo(const std::wstring& outputFile, const std::wstring& commandLine,
                                           const wchar_t* environment, DWORD creationFlags) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    tlvr::UniqueFile file(
        ::CreateFileW(outputFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr));
    tlvr::UniqueFile nul(
        ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
    // If the output file cannot be created, nothing is started.
    if (!file) return {};
    return Launch(commandLine, nul.get(), file.get(), environment, creationFlags);
}

std::wstring EnvironmentOfUser(const std::wstring& user) {
    // Measured under Wine 8: a new process gets the first WINEUSERNAME entry
    // set anew from the Unix user, and GetUserNameW then reports a second
    // entry right behind it. Removing or replacing the first one does not work.
    std::wstring environment;
    bool added = false;
    wchar_t* strings = ::GetEnvironmentStringsW();
    // Copies each NAME=value string with its terminator and puts the second WINEUSERNAME entry
    // right behind the first.
    for (const wchar_t* p = strings; *p; p += wcslen(p) + 1) {
        environment.append(p, wcslen(p) + 1);
        if (_wcsnicmp(p, L"WINEUSERNAME=", 13) == 0) {
            environment += L"WINEUSERNAME=" + user + std::wstring(1, L'\0');
            added = true;
        }
    }
    ::FreeEnvironmentStringsW(strings);
    // Empty when there was no WINEUSERNAME entry to follow.
    if (!added) return {};
    // The block ends with an extra NUL after the last string's own terminator.
    environment.push_back(L'\0');
    return environment;
}

tlvr::ProcessHandles StartAndWaitFor(const std::wstring& commandLine, const std::function<bool()>& ready,
                                     DWORD timeoutMs, const wchar_t* environment) {
    tlvr::ProcessHandles process = StartProcess(commandLine, environment);
    if (process.process && !WaitFor(ready, timeoutMs)) {
        // A zero wait on a process that is still running terminates it, so a start that never got
        // ready leaves no process behind.
        WaitExit(process, 0);
        process = {};
    }
    return process;
}

DWORD WaitExit(tlvr::ProcessHandles& process, DWORD timeoutMs) {
    // Without a process there is no exit code, so kTimedOut is returned.
    if (!process.process) return kTimedOut;
    if (::WaitForSingleObject(process.process.get(), timeoutMs) != WAIT_OBJECT_0) {
        ::TerminateProcess(process.process.get(), kTimedOut);
        ::WaitForSingleObject(process.process.get(), 5000);
        return kTimedOut;
    }
    // A process that exits with the value kTimedOut looks the same to callers as one that timed
    // out.
    DWORD code = kTimedOut;
    ::GetExitCodeProcess(process.process.get(), &code);
    return code;
}

DWORD Run(const std::wstring& commandLine, DWORD timeoutMs) {
    tlvr::ProcessHandles process = StartProcess(commandLine);
    return WaitExit(process, timeoutMs);
}

DWORD RunCapturingErrors(const std::wstring& commandLine, std::string& errors) {
    const std::wstring path = ScratchDir() + L"stderr.txt";
    DWORD code = kTimedOut;
    {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        tlvr::UniqueFile file(
            ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr));
        // On failure errors is left as it was and kTimedOut is returned.
        if (!file) return code;
        tlvr::ProcessHandles process = Launch(commandLine, nullptr, file.get(), nullptr);
        if (!process.process) return code;
        code = WaitExit(process, 60000);
    }
    const std::vector<BYTE> bytes = ReadFileBytes(path);
    errors.assign(bytes.begin(), bytes.end());
    return code;
}

bool ProcessRunning(DWORD processId) {
    tlvr::UniqueKernelHandle process(::OpenProcess(SYNCHRONIZE, FALSE, processId));
    // False when the process cannot be opened, including when no process has that id.
    return process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

bool EndProcess(DWORD processId, UINT exitCode) {
    tlvr::UniqueKernelHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, processId));
    // False if the process cannot be opened or has already ended.
    if (!process || ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) return false;
    const bool ended = ::TerminateProcess(process.get(), exitCode) != FALSE;
    ::WaitForSingleObject(process.get(), 10000);
    return ended;
}

std::vector<DWORD> ProcessesNamed(const wchar_t* name) {
    std::vector<DWORD> ids;
    bool listed = false;
    ForEachProcessNamed(
        name, [&](const PROCESSENTRY32W& entry) { ids.push_back(entry.th32ProcessID); }, listed);
    return ids;
}

int RunningPrograms(const wchar_t* name) {
    int count = 0;
    bool listed = false;
    ForEachProcessNamed(
        name, [&](const PROCESSENTRY32W&) { ++count; }, listed);
    // -1 when the snapshot could not be taken, so 0 means a list was taken and nothing matched.
    return listed ? count : -1;
}

std::vector<DWORD> ChildrenNamed(const wchar_t* name, DWORD parent) {
    std::vector<DWORD> children;
    bool listed = false;
    ForEachProcessNamed(
        name,
        [&](const PROCESSENTRY32W& entry) {
            // Matches both the name and the parent process id.
            if (entry.th32ParentProcessID == parent) children.push_back(entry.th32ProcessID);
        },
        listed);
    return children;
}

void EndPrograms(std::initializer_list<const wchar_t*> names, bool say) {
    for (const wchar_t* name : names) {
        bool listed = false;
        ForEachProcessNamed(
            name,
            [&](const PROCESSENTRY32W& entry) {
                if (say) std::fprintf(stderr, "ending leftover %ls (%lu)\n", entry.szExeFile, entry.th32ProcessID);
                // Each match is ended with exit code 0.
                EndProcess(entry.th32ProcessID, 0);
            },
            listed);
    }
}

void EndLeftoverPrograms() {
    // Every program the tests start, so that one test's processes do not carry over into the next.
    EndPrograms({L"vpagent.exe", L"tlvrdisp.exe", L"progress.exe", L"tlvrclient.exe", L"listener.exe", L"boxwatch.exe",
                 L"preprocess.exe", L"slowclient.exe", L"clipwatch.exe"},
                true);
}

void EndWindowsOfClass(const std::wstring& windowClass) {
    // Repeats while any window of the class remains, since each process may own more than one.
    while (HWND window = ::FindWindowW(windowClass.c_str(), nullptr)) {
        DWORD pid = 0;
        ::GetWindowThreadProcessId(window, &pid);
        tlvr::UniqueKernelHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
        // Stops when the owner cannot be opened; the same window would otherwise be found again on
        // every pass.
        if (!process) break;
        ::TerminateProcess(process.get(), 0);
        ::WaitForSingleObject(process.get(), 5000);
    }
}

long ThreadCount(DWORD processId) {
    long count = 0;
    tlvr::UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 thread{};
    thread.dwSize = sizeof thread;
    if (snapshot)
        for (BOOL more = ::Thread32First(snapshot.get(), &thread); more; more = ::Thread32Next(snapshot.get(), &thread))
            count += thread.th32OwnerProcessID == processId;
    return count;
}

long IdleThreadCount(DWORD processId) {
    (void)WaitFor([&] { return ThreadCount(processId) <= 1; }, 10000);
    return ThreadCount(processId);
}

bool WaitForThreads(DWORD processId, long count, DWORD timeoutMs) {
    if (count <= 0) return false;  // the process was never seen: nothing to wait for is known
    // Polls until the process has no more than count threads.
    return WaitFor([&] { return ThreadCount(processId) <= count; }, timeoutMs);
}

}  // namespace harness
