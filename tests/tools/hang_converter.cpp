// A converter that does not end by itself, for the tests of the agent's
// bounded wait and of how it takes a converter's end (copied as tlvrdisp.exe
// beside a copy of the test program or of the agent). With the job's
// [Document] "TestConverterExit" set to a number (decimal, or hexadecimal
// after 0x) it ends at once with that exit code instead, as a converter that
// crashed (0xC0000005) or was ended by someone.
#include "command_line.h"

#include <windows.h>

#include <cwchar>
#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const std::wstring jobFile = JobPathFromCommandLine();
    wchar_t exitCode[32] = {};
    ::GetPrivateProfileStringW(L"Document", L"TestConverterExit", L"", exitCode, 32, jobFile.c_str());
    if (exitCode[0]) ::ExitProcess(static_cast<UINT>(std::wcstoul(exitCode, nullptr, 0)));
    for (;;) ::Sleep(INFINITE);
}
