// A copy-data client for tests that behaves as real clients do at their
// worst. Options (the agent starts it with this command line, no job path):
//   --record FILE  appends "copydata <tag> <path>" (UTF-8) for every job,
//                  as soon as it arrives
//   --class NAME   class of its target window
//   --late MS      shows a splash window first and the target window only
//                  after MS (pumping messages meanwhile: ready for input)
//   --busy MS      handles each WM_COPYDATA for MS before answering
//   --hang         stops pumping messages once its window exists
//   --no-window MS never makes the target window and ends after MS
//   --clipboard FORMAT  also takes jobs in clipboard mode: on a message from
//                  0x8000 to 0xBFFF it reads the path in that registered
//                  format and appends "clipboard <message> <path>"
//   --gone-on-job WHAT  on a clipboard job, before reading anything: "end"
//                  ends the process, "window" destroys the target window
//                  and runs on without one
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

std::wstring g_record;
std::wstring g_class = L"TALVERIN slow client";
DWORD g_late = 0;
DWORD g_busy = 0;
bool g_hang = false;
DWORD g_noWindow = 0;
std::wstring g_format;
std::wstring g_goneOnJob;
HINSTANCE g_instance = nullptr;
constexpr UINT_PTR kShowTimer = 1;
constexpr UINT_PTR kExitTimer = 2;

void Record(const char* mode, unsigned long long tag, const char* block, size_t size) {
    size_t length = 0;
    while (length < size && block[length]) ++length;
    const int n = ::MultiByteToWideChar(CP_ACP, 0, block, static_cast<int>(length), nullptr, 0);
    std::wstring path(n > 0 ? n : 0, L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_ACP, 0, block, static_cast<int>(length), path.data(), n);
    const int u = ::WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(u > 0 ? u : 0, '\0');
    if (u > 0) ::WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), utf8.data(), u, nullptr, nullptr);
    if (g_record.empty()) return;
    if (FILE* file = _wfopen(g_record.c_str(), L"ab")) {
        std::fprintf(file, "%s %llu %s\n", mode, tag, utf8.c_str());
        std::fclose(file);
    }
}

HWND CreateTarget() {
    return ::CreateWindowExW(0, g_class.c_str(), L"TALVERIN slow client", WS_OVERLAPPEDWINDOW, 0, 0, 320, 200, nullptr,
                             nullptr, g_instance, nullptr);
}

// A clipboard job: the path in the registered format, read as clients do.
void TakeClipboardJob(HWND window, UINT message) {
    if (g_goneOnJob == L"end") ::ExitProcess(3);
    if (g_goneOnJob == L"window") {
        ::DestroyWindow(window);
        return;
    }
    const UINT format = ::RegisterClipboardFormatW(g_format.c_str());
    if (!::OpenClipboard(window)) return;
    if (HANDLE data = ::GetClipboardData(format)) {
        if (const char* block = static_cast<const char*>(::GlobalLock(data))) {
            Record("clipboard", message, block, ::GlobalSize(data));
            ::GlobalUnlock(data);
        }
    } else {
        Record("clipboard", message, "", 0);  // told, but nothing there
    }
    ::CloseClipboard();
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (!g_format.empty() && message >= 0x8000 && message <= 0xBFFF) {
        TakeClipboardJob(window, message);
        return 0;
    }
    switch (message) {
    case WM_COPYDATA: {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        Record("copydata", static_cast<unsigned long long>(data->dwData), static_cast<const char*>(data->lpData),
               data->cbData);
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

// "--name value" pairs and "--hang" from the command line.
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
        else if (option == L"--clipboard" && hasValue) g_format = argv[++i];
        else if (option == L"--gone-on-job" && hasValue) g_goneOnJob = argv[++i];
    }
    ::LocalFree(argv);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    g_instance = instance;
    ParseCommandLine();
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
