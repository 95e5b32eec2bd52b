// idle_probe.exe (run by hand under Wine): shows that every WaitForInputIdle
// call leaves one event handle open in the calling process, which is why the
// agent waits for a started program's window instead.
//
//   idle_probe.exe <program to start> [rounds]
//
// Starts the program `rounds` times (default 5), waits for it with
// WaitForInputIdle, ends it and closes its handles, and prints the number of
// this process's event handles after each round.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

int EventHandles() {
    using QueryObject = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    const auto query = reinterpret_cast<QueryObject>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    int events = 0;
    for (ULONG_PTR value = 4; query && value < 0x10000; value += 4) {
        HANDLE copy = nullptr;
        if (!::DuplicateHandle(::GetCurrentProcess(), reinterpret_cast<HANDLE>(value), ::GetCurrentProcess(), &copy, 0,
                               FALSE, DUPLICATE_SAME_ACCESS))
            continue;
        alignas(8) char type[512] = {};
        ULONG size = 0;
        const auto* info = reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(type);
        if (query(copy, 2 /* ObjectTypeInformation */, type, sizeof type, &size) == 0 && info->TypeName.Buffer &&
            std::wstring(info->TypeName.Buffer, info->TypeName.Length / sizeof(wchar_t)) == L"Event")
            ++events;
        ::CloseHandle(copy);
    }
    return events;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fputs("usage: idle_probe <program to start> [rounds]\n", stderr);
        return 2;
    }
    const int rounds = argc > 2 ? std::max(1, _wtoi(argv[2])) : 5;
    std::printf("event handles before: %d\n", EventHandles());
    for (int round = 1; round <= rounds; ++round) {
        std::wstring line = argv[1];
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
            std::printf("cannot start the program (error %lu)\n", ::GetLastError());
            return 1;
        }
        const DWORD idle = ::WaitForInputIdle(info.hProcess, 10000);
        ::TerminateProcess(info.hProcess, 0);
        ::WaitForSingleObject(info.hProcess, 5000);
        ::CloseHandle(info.hThread);
        ::CloseHandle(info.hProcess);
        std::printf("round %d: WaitForInputIdle returned %lu; event handles now %d\n", round, idle, EventHandles());
    }
    return 0;
}
