// A preprocessor for tests (installed as preprocess.exe beside the agent by
// the tests that need one). It writes the job's [Document] "TestAction", or
// else the environment variable TALVERIN_TEST_PREPROCESS, into
// "PreprocessingResult": "cancel" there cancels the job. The action "delete"
// removes the job file instead, as a preprocessor that takes the job away;
// "hang" makes it start a copy of itself that hangs too (with the action
// "hang child") and then never end, as a preprocessor stuck in a dialog.
// Armed by the fault test at the point "preprocess", it hangs there first
// (see fault_arm.h).
#include "command_line.h"
#include "fault_arm.h"

#include <windows.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    if (!fault_arm::Claim(L"preprocess").empty()) fault_arm::HoldHere(L"preprocess");
    const std::wstring jobFile = JobPathFromCommandLine();
    wchar_t action[256] = {};
    ::GetEnvironmentVariableW(L"TALVERIN_TEST_PREPROCESS", action, 256);
    if (::lstrcmpiW(action, L"hang child") == 0) {
        for (;;) ::Sleep(INFINITE);
    }
    action[0] = L'\0';
    ::GetPrivateProfileStringW(L"Document", L"TestAction", L"", action, 256, jobFile.c_str());
    if (!action[0]) ::GetEnvironmentVariableW(L"TALVERIN_TEST_PREPROCESS", action, 256);
    if (::lstrcmpiW(action, L"hang") == 0) {
        // The copy gets the action through the environment; its record
        // (the job's "TestChildRecord", when set) names its process number.
        ::SetEnvironmentVariableW(L"TALVERIN_TEST_PREPROCESS", L"hang child");
        wchar_t self[MAX_PATH] = {};
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring line = L"\"" + std::wstring(self) + L"\" " + jobFile;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION child{};
        if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child)) {
            wchar_t record[MAX_PATH] = {};
            ::GetPrivateProfileStringW(L"Document", L"TestChildRecord", L"", record, MAX_PATH, jobFile.c_str());
            if (record[0]) {
                const std::string pid = std::to_string(child.dwProcessId);
                HANDLE file = ::CreateFileW(record, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
                DWORD written = 0;
                if (file != INVALID_HANDLE_VALUE) {
                    ::WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
                    ::CloseHandle(file);
                }
            }
        }
        for (;;) ::Sleep(INFINITE);
    }
    if (::lstrcmpiW(action, L"delete") == 0) {
        ::DeleteFileW(jobFile.c_str());
        return 0;
    }
    if (action[0]) ::WritePrivateProfileStringW(L"Document", L"PreprocessingResult", action, jobFile.c_str());
    ::WritePrivateProfileStringW(nullptr, nullptr, nullptr, nullptr);
    return 0;
}
