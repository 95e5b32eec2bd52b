// job_kill_probe.exe (run by hand under Wine): does a job object with
// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE end the processes in it when its last
// handle goes, by CloseHandle and by the death of the process holding it?
//
//   job_kill_probe.exe <program that never ends>
//
// Prints one line per way and "yes" or "no".
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

HANDLE KillOnCloseJob() {
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!job || !::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return nullptr;
    return job;
}

// Starts the program suspended inside the job; its process handle.
HANDLE StartInJob(const std::wstring& program, HANDLE job) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::wstring line = L"\"" + program + L"\"";
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                          &info))
        return nullptr;
    const BOOL assigned = ::AssignProcessToJobObject(job, info.hProcess);
    std::printf("  assigned: %s (error %lu)\n", assigned ? "yes" : "no", assigned ? 0ul : ::GetLastError());
    ::ResumeThread(info.hThread);
    ::CloseHandle(info.hThread);
    return info.hProcess;
}

bool EndsWithin(HANDLE process, DWORD ms) { return ::WaitForSingleObject(process, ms) == WAIT_OBJECT_0; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc >= 3 && std::wstring(argv[1]) == L"--hold") {
        // The holder: puts the program in a job, prints its id and dies
        // without closing anything.
        HANDLE job = KillOnCloseJob();
        HANDLE child = StartInJob(argv[2], job);
        if (argc >= 4)
            if (FILE* f = _wfopen(argv[3], L"w")) {
                std::fprintf(f, "%lu\n", child ? ::GetProcessId(child) : 0ul);
                std::fclose(f);
            }
        ::TerminateProcess(::GetCurrentProcess(), 9);
    }
    if (argc < 2) {
        std::printf("usage: job_kill_probe.exe <program that never ends>\n");
        return 2;
    }
    const std::wstring program = argv[1];

    HANDLE job = KillOnCloseJob();
    HANDLE child = StartInJob(program, job);
    if (!job || !child) return 1;
    ::CloseHandle(job);
    std::printf("ended when the job handle is closed: %s\n", EndsWithin(child, 5000) ? "yes" : "no");
    ::TerminateProcess(child, 0);
    ::CloseHandle(child);

    // A holder process that is terminated: its handles go with it.
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    wchar_t pidFile[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, pidFile);
    wcscat_s(pidFile, L"job_kill_probe.txt");
    ::DeleteFileW(pidFile);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::wstring line = L"\"" + std::wstring(self) + L"\" --hold \"" + program + L"\" \"" + pidFile + L"\"";
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return 1;
    ::WaitForSingleObject(info.hProcess, 10000);
    DWORD exitCode = 0;
    ::GetExitCodeProcess(info.hProcess, &exitCode);
    DWORD pid = 0;
    if (FILE* f = _wfopen(pidFile, L"r")) {
        if (std::fscanf(f, "%lu", &pid) != 1) pid = 0;
        std::fclose(f);
    }
    HANDLE left = pid ? ::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid) : nullptr;
    std::printf("holder ended (code %lu); its child %lu ended with it: %s\n", exitCode, pid,
                !left || EndsWithin(left, 5000) ? "yes" : "no");
    if (left) ::TerminateProcess(left, 0);
    return 0;
}
