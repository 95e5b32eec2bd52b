// A progress indicator for tests, installed as progress.exe beside a copy of
// the agent. It is ready for input at once but shows its window of the class
// "TALVERIN progress indicator" only after the job file's [Document]
// "TestProgressDelay" milliseconds ("never": no window at all). It appends
// "started <pid>" and, when asked to close, "closed <pid>" to the file named
// by [Document] "TestProgressRecord".
#include "command_line.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::wstring g_record;

void Record(const char* what) {
    if (g_record.empty()) return;
    if (FILE* file = _wfopen(g_record.c_str(), L"ab")) {
        std::fprintf(file, "%s %lu\n", what, ::GetCurrentProcessId());
        std::fclose(file);
    }
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_CLOSE) {
        Record("closed");
        ::PostQuitMessage(0);
        return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    const std::wstring jobFile = JobPathFromCommandLine();
    wchar_t text[512] = {};
    ::GetPrivateProfileStringW(L"Document", L"TestProgressRecord", L"", text, 512, jobFile.c_str());
    g_record = text;
    ::GetPrivateProfileStringW(L"Document", L"TestProgressDelay", L"0", text, 512, jobFile.c_str());
    const bool never = std::wstring(text) == L"never";
    const DWORD delay = static_cast<DWORD>(_wtoi(text));
    Record("started");

    MSG msg;
    ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // ready for input from here on
    const ULONGLONG start = ::GetTickCount64();
    while (never || ::GetTickCount64() - start < delay) {
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = L"TALVERIN progress indicator";
    if (!::RegisterClassW(&windowClass)) return 1;
    HWND window = ::CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, windowClass.lpszClassName, L"TALVERIN slow",
                                    WS_CAPTION, 0, 0, 200, 80, nullptr, nullptr, instance, nullptr);
    if (!window) return 1;
    ::ShowWindow(window, SW_SHOWNOACTIVATE);
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
    return 0;
}
