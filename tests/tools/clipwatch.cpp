// Another program of the session at the clipboard, for the clipboard-mode
// tests. Options:
//   --format NAME  the job's registered clipboard format
//   --record FILE  appends, each time it asked for that format, "got <path>"
//                  when it received data or "none" when it did not
//   --hold MS      opens the clipboard, shows its window (class "TALVERIN
//                  clipboard holder") once it has it, holds it MS and ends
// Without --hold it is a clipboard-history-like reader (window class
// "TALVERIN clipboard watcher"): at every change of the clipboard it opens
// it with its window and asks for the data of every format there, as a
// clipboard history or a remote-desktop bridge does.
//   --windowless   the same reader without a window, as simple clipboard
//                  histories are: it opens the clipboard with no window at
//                  every change of the clipboard's sequence number (its
//                  window, made all the same, only shows that it runs)
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

std::wstring g_format;
std::wstring g_record;
UINT g_jobFormat = 0;

void Record(const std::string& line) {
    if (g_record.empty()) return;
    if (FILE* file = _wfopen(g_record.c_str(), L"ab")) {
        std::fprintf(file, "%s\n", line.c_str());
        std::fclose(file);
    }
}

// Asks the open clipboard for the data of every format there.
void ReadOpenClipboard() {
    for (UINT format = ::EnumClipboardFormats(0); format != 0; format = ::EnumClipboardFormats(format)) {
        const HANDLE data = ::GetClipboardData(format);
        if (format != g_jobFormat) continue;
        const char* block = data ? static_cast<const char*>(::GlobalLock(data)) : nullptr;
        Record(block ? "got " + std::string(block, strnlen(block, ::GlobalSize(data))) : "none");
        if (block) ::GlobalUnlock(data);
    }
}

void ReadEverything(HWND window) {
    if (!::OpenClipboard(window)) return;
    ReadOpenClipboard();
    ::CloseClipboard();
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CLIPBOARDUPDATE:
        ReadEverything(window);
        return 0;
    case WM_CLOSE:
        ::PostQuitMessage(0);
        return 0;
    default:
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    DWORD hold = 0;
    bool holding = false;
    bool windowless = false;
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    for (int i = 1; argv && i < argc; ++i) {
        const std::wstring option = argv[i];
        const bool valued = i + 1 < argc;
        if (option == L"--format" && valued) g_format = argv[++i];
        else if (option == L"--record" && valued) g_record = argv[++i];
        else if (option == L"--windowless") windowless = true;
        else if (option == L"--hold" && valued) {
            hold = static_cast<DWORD>(_wtoi(argv[++i]));
            holding = true;
        }
    }
    if (argv) ::LocalFree(argv);
    g_jobFormat = g_format.empty() ? 0 : ::RegisterClipboardFormatW(g_format.c_str());

    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = holding ? L"TALVERIN clipboard holder" : L"TALVERIN clipboard watcher";
    if (!::RegisterClassW(&windowClass)) return 1;
    HWND window = ::CreateWindowExW(0, windowClass.lpszClassName, L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                    instance, nullptr);
    if (!window) return 1;
    if (holding) {
        while (!::OpenClipboard(window)) ::Sleep(10);
        ::ShowWindow(window, SW_SHOWNOACTIVATE);  // it has the clipboard now
        ::Sleep(hold);
        ::CloseClipboard();
        return 0;
    }
    if (windowless) {
        ::ShowWindow(window, SW_SHOWNOACTIVATE);
        DWORD seen = ::GetClipboardSequenceNumber();
        for (;;) {
            MSG msg;
            while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                if (msg.message == WM_QUIT) return 0;
                ::DispatchMessageW(&msg);
            }
            const DWORD now = ::GetClipboardSequenceNumber();
            if (now != seen && ::OpenClipboard(nullptr)) {
                seen = now;
                ReadOpenClipboard();
                ::CloseClipboard();
            }
            ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
        }
    }
    if (!::AddClipboardFormatListener(window)) return 2;
    ::ShowWindow(window, SW_SHOWNOACTIVATE);
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) ::DispatchMessageW(&msg);
    return 0;
}
