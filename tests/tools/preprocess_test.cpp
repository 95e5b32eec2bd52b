// A preprocessor for tests (installed as preprocess.exe beside the agent by
// the tests that need one). It writes the job's [Document] "TestAction", or
// else the environment variable TALVERIN_TEST_PREPROCESS, into
// "PreprocessingResult": "cancel" there cancels the job. The action "delete"
// removes the job file instead, as a preprocessor that takes the job away;
// "hang" never ends. Armed by the fault test at the point "preprocess", it
// hangs there first (see fault_arm.h).
#include "command_line.h"
#include "fault_arm.h"

#include <windows.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    if (!fault_arm::Claim(L"preprocess").empty()) fault_arm::HoldHere(L"preprocess");
    const std::wstring jobFile = JobPathFromCommandLine();
    wchar_t action[256] = {};
    ::GetPrivateProfileStringW(L"Document", L"TestAction", L"", action, 256, jobFile.c_str());
    if (!action[0]) ::GetEnvironmentVariableW(L"TALVERIN_TEST_PREPROCESS", action, 256);
    if (::lstrcmpiW(action, L"hang") == 0) ::Sleep(INFINITE);
    if (::lstrcmpiW(action, L"delete") == 0) {
        ::DeleteFileW(jobFile.c_str());
        return 0;
    }
    if (action[0]) ::WritePrivateProfileStringW(L"Document", L"PreprocessingResult", action, jobFile.c_str());
    ::WritePrivateProfileStringW(nullptr, nullptr, nullptr, nullptr);
    return 0;
}
