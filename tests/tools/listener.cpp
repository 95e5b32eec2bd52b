// Test helper: owns a hidden top-level window, registers "TALVERIN_notify_message"
// and any further message names given, and appends every such message it
// receives to a file as one line "<name> <wParam> <lParam>".
//
//   listener.exe <output file> [message name ...]
//
// Ends when its window receives WM_CLOSE.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Registered {
    UINT message;
    std::string name;
};

std::vector<Registered> g_messages;
std::wstring g_output;

std::string Narrow(const std::wstring& text) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
    return out;
}

void Record(const std::string& name, WPARAM wParam, LPARAM lParam) {
    // Open, append and close per message so that the file is complete whenever it is read.
    FILE* file = _wfopen(g_output.c_str(), L"ab");
    if (!file) return;
    std::fprintf(file, "%s %llu %llu\n", name.c_str(), static_cast<unsigned long long>(wParam),
                 static_cast<unsigned long long>(static_cast<ULONG_PTR>(lParam)));
    std::fclose(file);
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    for (const Registered& r : g_messages) {
        if (r.message == message) {
            Record(r.name, wParam, lParam);
            return 0;
        }
    }
    if (message == WM_CLOSE) {
        ::DestroyWindow(window);
        return 0;
    }
    if (message == WM_DESTROY) {
        ::PostQuitMessage(0);
        return 0;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (!argv || argc < 2) return 2;
    g_output = argv[1];
    std::vector<std::wstring> names = {L"TALVERIN_notify_message"};
    for (int i = 2; i < argc; ++i) names.push_back(argv[i]);
    ::LocalFree(argv);
    for (const std::wstring& name : names) g_messages.push_back({::RegisterWindowMessageW(name.c_str()), Narrow(name)});

    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = L"TALVERIN test listener";
    if (!::RegisterClassW(&windowClass)) return 3;
    // Top-level (not message-only), so that HWND_BROADCAST reaches it; never shown.
    HWND window = ::CreateWindowExW(0, windowClass.lpszClassName, L"TALVERIN test listener", WS_POPUP, 0, 0, 0, 0,
                                    nullptr, nullptr, instance, nullptr);
    if (!window) return 4;
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    return 0;
}
