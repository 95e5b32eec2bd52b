// progress.exe: the progress indicator the agent starts beside the converter.
// Shows "Converting page n of m" and a bar from the converter's
// "TALVERIN progress message" broadcasts; closes and ends on WM_CLOSE.
#include <windows.h>
#include <commctrl.h>

#include <cwchar>

namespace {

// Zero until wWinMain registers it; RegisterWindowMessageW also returns zero on failure, and the
// check in WindowProc then treats no message as progress.
UINT g_progressMessage = 0;
HWND g_bar = nullptr;
HWND g_label = nullptr;

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // The broadcast carries the page count in wParam and the current page in lParam.
    if (message == g_progressMessage && g_progressMessage != 0) {
        const auto total = static_cast<unsigned>(wParam);
        const auto page = static_cast<unsigned>(lParam);
        wchar_t text[96];
        // Example: page 3 of 10 sets the label, then the bar's range to 0..10 and its position to
        // 3; a total of 0 gets the range 0..1, so the range is never empty.
        std::swprintf(text, 96, L"Converting page %u of %u", page, total);
        ::SetWindowTextW(g_label, text);
        ::SendMessageW(g_bar, PBM_SETRANGE32, 0, static_cast<LPARAM>(total ? total : 1));
        ::SendMessageW(g_bar, PBM_SETPOS, page, 0);
        return 0;
    }
    switch (message) {
    case WM_CLOSE:
        ::DestroyWindow(window);
        return 0;
    // Destroying the window on WM_CLOSE leads here, and the quit message ends the loop in
    // wWinMain.
    case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
    default:
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
    // The progress control class must be registered before the bar is created below.
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
    ::InitCommonControlsEx(&controls);
    // Every process that registers the same name gets the same number, which is how the broadcasts
    // are recognised in WindowProc.
    g_progressMessage = ::RegisterWindowMessageW(L"TALVERIN progress message");

    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = L"TALVERIN progress indicator";
    if (!::RegisterClassW(&windowClass)) return 1;
    // A topmost tool window of fixed size, with a caption and a close box and no owner.
    HWND window = ::CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, windowClass.lpszClassName, L"TALVERIN",
                                    WS_CAPTION | WS_SYSMENU, CW_USEDEFAULT, CW_USEDEFAULT, 360, 120, nullptr, nullptr,
                                    instance, nullptr);
    if (!window) return 1;
    g_label = ::CreateWindowExW(0, L"STATIC", L"Converting the print job...", WS_CHILD | WS_VISIBLE, 12, 10, 320, 20,
                                window, nullptr, instance, nullptr);
    g_bar = ::CreateWindowExW(0, PROGRESS_CLASSW, nullptr, WS_CHILD | WS_VISIBLE, 12, 38, 320, 20, window, nullptr,
                              instance, nullptr);
    ::ShowWindow(window, show == SW_HIDE ? SW_SHOWNOACTIVATE : show);
    MSG msg;
    // GetMessageW returns 0 after the quit message and -1 on error, and both end the loop.
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    return 0;
}
