// A client for tests that behaves as real clients do at their worst. It
// takes a job in any transfer mode: as the rest of its command line, as
// WM_COPYDATA, or as a message from 0x8000 to 0xBFFF with the path on the
// clipboard. A job on the command line is recorded and the client ends.
// Options:
//   --record FILE  appends "<mode> <number> <path>" (UTF-8) for every job, as
//                  the sample client does, as soon as it arrives
//   --class NAME   class of its target window
//   --format NAME  the clipboard format of the path ("TALVERIN job"); also
//   --clipboard NAME
//   --exit-on-job CODE  on a job on its command line, ends at once with CODE
//                  (decimal, or hexadecimal after 0x) without taking it, as a
//                  client that crashed (0xC0000005) or gave up
//   --gone-on-job WHAT  on a clipboard job, before reading anything: "end"
//                  ends the process, "window" destroys the target window
//                  and runs on without one
//   --late MS      shows a splash window first and the target window only
//                  after MS (pumping messages meanwhile: ready for input)
//   --busy MS      handles each WM_COPYDATA for MS before answering
//   --hang         stops pumping messages once its window exists
//   --no-window MS never makes the target window and ends after MS
// Armed by the fault test at the point "client" (fault_arm.h), it hangs as
// a job arrives, before it reads it.
#include "fault_arm.h"
#include "record_line.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::wstring g_record;
std::wstring g_class = L"TALVERIN slow client";
std::wstring g_format = L"TALVERIN job";
std::wstring g_jobOnCommandLine;
std::wstring g_goneOnJob;
std::wstring g_exitOnJob;
DWORD g_late = 0;
DWORD g_busy = 0;
bool g_hang = false;
DWORD g_noWindow = 0;
HINSTANCE g_instance = nullptr;
constexpr UINT_PTR kShowTimer = 1;
constexpr UINT_PTR kExitTimer = 2;

void Record(const char* mode, unsigned long long number, const std::wstring& path) {
    if (g_record.empty()) return;
    const int u =
        ::WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(u > 0 ? u : 0, '\0');
    if (u > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), utf8.data(), u, nullptr, nullptr);
    (void)record_line::Append(g_record, std::string(mode) + " " + std::to_string(number) + " " + utf8 + "\n");
}

// The 8-bit path at the start of a block, up to its first NUL.
std::wstring PathFromBlock(const char* block, size_t size) {
    size_t length = 0;
    while (length < size && block[length]) ++length;
    const int n = ::MultiByteToWideChar(CP_ACP, 0, block, static_cast<int>(length), nullptr, 0);
    std::wstring path(n > 0 ? n : 0, L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_ACP, 0, block, static_cast<int>(length), path.data(), n);
    return path;
}

void HoldIfArmed() {
    if (!fault_arm::Claim(L"client").empty()) fault_arm::HoldHere(L"client");
}

// The path the agent offers on the clipboard ("" when there is none).
std::wstring PathFromClipboard(HWND window) {
    std::wstring path;
    const UINT format = ::RegisterClipboardFormatW(g_format.c_str());
    // Another program (a clipboard history) may have it open for a moment.
    const ULONGLONG start = ::GetTickCount64();
    while (!::OpenClipboard(window)) {
        if (::GetTickCount64() - start > 2000) return path;
        ::Sleep(10);
    }
    if (HANDLE data = ::GetClipboardData(format)) {
        if (const char* block = static_cast<const char*>(::GlobalLock(data))) {
            path = PathFromBlock(block, ::GlobalSize(data));
            ::GlobalUnlock(data);
        }
    }
    ::CloseClipboard();
    return path;
}

HWND CreateTarget() {
    return ::CreateWindowExW(0, g_class.c_str(), L"TALVERIN slow client", WS_OVERLAPPEDWINDOW, 0, 0, 320, 200, nullptr,
                             nullptr, g_instance, nullptr);
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message >= 0x8000 && message <= 0xBFFF) {
        if (g_goneOnJob == L"end") ::ExitProcess(3);
        if (g_goneOnJob == L"window") {
            ::DestroyWindow(window);
            return 0;
        }
        HoldIfArmed();
        Record("clipboard", message, PathFromClipboard(window));
        return 0;
    }
    switch (message) {
    case WM_COPYDATA: {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        HoldIfArmed();
        Record("copydata", static_cast<unsigned long long>(data->dwData),
               PathFromBlock(static_cast<const char*>(data->lpData), data->cbData));
        if (g_busy) ::Sleep(g_busy);
        return TRUE;
    }
    case WM_TIMER:
        ::KillTimer(window, wParam);
        if (wParam == kShowTimer) {
            ::DestroyWindow(window);  // the splash goes, the target window comes
            if (HWND target = CreateTarget()) ::ShowWindow(target, SW_SHOWNOACTIVATE);
        } else {
            ::PostQuitMessage(0);
        }
        return 0;
    case WM_CLOSE:
        ::PostQuitMessage(0);
        return 0;
    default:
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

// "--name value" pairs and "--hang" from the command line; the words after
// them are a job's path.
void ParseCommandLine() {
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (!argv) return;
    for (int i = 1; i < argc; ++i) {
        const std::wstring option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (option == L"--hang") g_hang = true;
        else if (option == L"--record" && hasValue) g_record = argv[++i];
        else if (option == L"--class" && hasValue) g_class = argv[++i];
        else if (option == L"--late" && hasValue) g_late = static_cast<DWORD>(_wtoi(argv[++i]));
        else if (option == L"--busy" && hasValue) g_busy = static_cast<DWORD>(_wtoi(argv[++i]));
        else if (option == L"--no-window" && hasValue) g_noWindow = static_cast<DWORD>(_wtoi(argv[++i]));
        else if ((option == L"--format" || option == L"--clipboard") && hasValue) g_format = argv[++i];
        else if (option == L"--gone-on-job" && hasValue) g_goneOnJob = argv[++i];
        else if (option == L"--exit-on-job" && hasValue) g_exitOnJob = argv[++i];
        else g_jobOnCommandLine += (g_jobOnCommandLine.empty() ? L"" : L" ") + option;
    }
    ::LocalFree(argv);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    g_instance = instance;
    ParseCommandLine();
    if (!g_jobOnCommandLine.empty()) {
        if (!g_exitOnJob.empty()) ::ExitProcess(static_cast<UINT>(std::wcstoul(g_exitOnJob.c_str(), nullptr, 0)));
        HoldIfArmed();
        Record("commandline", 0, g_jobOnCommandLine);
        return 0;
    }
    WNDCLASSW target{};
    target.lpfnWndProc = WindowProc;
    target.hInstance = instance;
    target.lpszClassName = g_class.c_str();
    WNDCLASSW splash = target;
    splash.lpszClassName = L"TALVERIN slow client splash";
    if (!::RegisterClassW(&target) || !::RegisterClassW(&splash)) return 1;
    if (g_late || g_noWindow) {
        HWND first = ::CreateWindowExW(0, splash.lpszClassName, L"Starting...", WS_POPUP, 0, 0, 200, 100, nullptr,
                                       nullptr, instance, nullptr);
        if (!first) return 1;
        ::ShowWindow(first, SW_SHOWNOACTIVATE);
        ::SetTimer(first, g_late ? kShowTimer : kExitTimer, g_late ? g_late : g_noWindow, nullptr);
    } else {
        HWND window = CreateTarget();
        if (!window) return 1;
        ::ShowWindow(window, SW_SHOWNOACTIVATE);
        if (g_hang) {
            for (;;) ::Sleep(INFINITE);
        }
    }
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
    return 0;
}
