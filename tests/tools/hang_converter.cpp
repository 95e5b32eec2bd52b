// A converter that does not end by itself, for the tests of the agent's
// bounded wait and of how it takes a converter's end (copied as tlvrdisp.exe
// beside a copy of the test program or of the agent). With the job's
// [Document] "TestConverterExit" set to a number (decimal, or hexadecimal
// after 0x) it ends at once with that exit code instead, as a converter that
// crashed (0xC0000005) or was ended by someone.
//
// For the fault test (TALVERIN_TEST_ARM_DIR set) it stands in front of the
// real converter, tlvrdisp_real.exe beside it: it runs that with its own
// command line and ends with its exit code. Armed at the point "converter":
//   hold  it stands before the real converter starts, until it is ended or
//         released (then it converts as usual);
//   mid   it starts the real converter and names that process in its
//         "converter.held", so that the test can end the converter inside
//         its work.
// With the standing arm "end-agent" at "converter" it ends the process that
// started it (the agent) with a crash's exit code at every start, as a job
// that takes its agent down would, and then stays until it is ended.
#include "command_line.h"
#include "fault_arm.h"
#include "unique_handle.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cwchar>
#include <string>

namespace {

DWORD RunRealConverter(bool sayHeld) {
    wchar_t self[MAX_PATH * 2] = {};
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
    std::wstring real(self, n);
    real = real.substr(0, real.find_last_of(L'\\') + 1) + L"tlvrdisp_real.exe";
    std::wstring line = L"\"" + real + L"\" " + JobPathFromCommandLine();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(real.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
        return 2;
    ::CloseHandle(info.hThread);
    if (sayHeld) fault_arm::SayHeld(L"converter", info.dwProcessId);
    ::WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 2;
    ::GetExitCodeProcess(info.hProcess, &code);
    ::CloseHandle(info.hProcess);
    return code;
}

// Ends the process that started this one.
void EndParent() {
    const tlvr::UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return;
    DWORD parent = 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry))
        if (entry.th32ProcessID == ::GetCurrentProcessId()) parent = entry.th32ParentProcessID;
    const tlvr::UniqueKernelHandle process(parent ? ::OpenProcess(PROCESS_TERMINATE, FALSE, parent) : nullptr);
    if (process) ::TerminateProcess(process.get(), 0xC0000005);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    if (fault_arm::Directory().empty()) {
        const std::wstring jobFile = JobPathFromCommandLine();
        wchar_t exitCode[32] = {};
        ::GetPrivateProfileStringW(L"Document", L"TestConverterExit", L"", exitCode, 32, jobFile.c_str());
        if (exitCode[0]) ::ExitProcess(static_cast<UINT>(std::wcstoul(exitCode, nullptr, 0)));
        for (;;) ::Sleep(INFINITE);
    }
    if (fault_arm::Standing(L"converter") == L"end-agent") {
        fault_arm::NoteVisit(L"converter");
        EndParent();
        for (;;) ::Sleep(INFINITE);
    }
    const std::wstring action = fault_arm::Claim(L"converter");
    if (action == L"hold") fault_arm::HoldHere(L"converter");
    return static_cast<int>(RunRealConverter(action == L"mid"));
}
