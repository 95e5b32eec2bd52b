// Run by hand (console output): does a process end when, at its end, a
// thread with an open message box is terminated, or left to the process's
// end? Under Wine 8 the agent now and then hung at its end in the first case.
//
//   terminate_probe.exe [runs]
//
// Starts itself `runs` times per way and counts the children that did not
// end within 10 s (those are then terminated from outside).
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

DWORD WINAPI BoxThread(void*) {
    ::MessageBoxW(nullptr, L"terminate probe", L"terminate probe", MB_OK);
    return 0;
}

// The child: a box in a thread of its own, then the end of the process.
int Child(bool terminate) {
    HANDLE thread = ::CreateThread(nullptr, 0, BoxThread, nullptr, 0, nullptr);
    if (!thread) return 2;
    const ULONGLONG start = ::GetTickCount64();
    while (!::FindWindowW(L"#32770", L"terminate probe")) {
        if (::GetTickCount64() - start > 10000) return 3;
        ::Sleep(10);
    }
    if (terminate) ::TerminateThread(thread, 0);
    ::CloseHandle(thread);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wcscmp(argv[1], L"--child") == 0) return Child(std::wcscmp(argv[2], L"terminate") == 0);
    const int runs = argc > 1 ? _wtoi(argv[1]) : 50;
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    for (const wchar_t* way : {L"terminate", L"leave"}) {
        int hung = 0, failed = 0;
        for (int i = 0; i < runs; ++i) {
            std::wstring line = L"\"" + std::wstring(self) + L"\" --child " + way;
            STARTUPINFOW startup{};
            startup.cb = sizeof startup;
            PROCESS_INFORMATION info{};
            if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                  &info)) {
                ++failed;
                continue;
            }
            if (::WaitForSingleObject(info.hProcess, 10000) != WAIT_OBJECT_0) {
                ++hung;
                ::TerminateProcess(info.hProcess, 1);
                ::WaitForSingleObject(info.hProcess, 5000);
            } else {
                DWORD code = 0;
                ::GetExitCodeProcess(info.hProcess, &code);
                failed += code != 0;
            }
            ::CloseHandle(info.hThread);
            ::CloseHandle(info.hProcess);
        }
        std::printf("box thread %-9ls at the end: %d runs, %d hung, %d failed\n", way, runs, hung, failed);
    }
    return 0;
}
