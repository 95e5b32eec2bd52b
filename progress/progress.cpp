// progress.exe: the progress indicator the agent starts beside the converter.
// Shows "Converting page n of m" and a bar from the converter's
// "TALVERIN progress message" broadcasts; closes and ends on WM_CLOSE.
#include <windows.h>

#include <cwchar>

namespace {

UINT g_progressMessage = 0;
unsigned g_total = 0;
unsigned g_page = 0;

void Paint(HWND window) {
    PAINTSTRUCT paint;
    HDC dc = ::BeginPaint(window, &paint);
    RECT client;
    ::GetClientRect(window, &client);
    wchar_t text[96];
    if (g_total == 0) std::swprintf(text, 96, L"Converting the print job...");
    else std::swprintf(text, 96, L"Converting page %u of %u", g_page, g_total);
    RECT line{12, 10, client.right - 12, 30};
    ::SetBkMode(dc, TRANSPARENT);
    ::DrawTextW(dc, text, -1, &line, DT_LEFT | DT_SINGLELINE | DT_VCENTER);
    RECT frame{12, 40, client.right - 12, 60};
    ::FrameRect(dc, &frame, static_cast<HBRUSH>(::GetStockObject(GRAY_BRUSH)));
    if (g_total > 0) {
        RECT bar = frame;
        ::InflateRect(&bar, -2, -2);
        const unsigned page = g_page < g_total ? g_page : g_total;
        bar.right = bar.left + static_cast<LONG>((bar.right - bar.left) * static_cast<double>(page) / g_total);
        ::FillRect(dc, &bar, ::GetSysColorBrush(COLOR_HIGHLIGHT));
    }
    ::EndPaint(window, &paint);
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == g_progressMessage && g_progressMessage != 0) {
        g_total = static_cast<unsigned>(wParam);
        g_page = static_cast<unsigned>(lParam);
        ::InvalidateRect(window, nullptr, TRUE);
        return 0;
    }
    switch (message) {
    case WM_PAINT:
        Paint(window);
        return 0;
    case WM_CLOSE:
        // Ending the message loop ends the program, and the system takes the
        // window with it. (Destroying it first can wait on other programs'
        // windows, and the agent never waits for this one.)
        ::PostQuitMessage(0);
        return 0;
    default:
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    g_progressMessage = ::RegisterWindowMessageW(L"TALVERIN progress message");
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = L"TALVERIN progress indicator";
    if (!::RegisterClassW(&windowClass)) return 1;
    HWND window = ::CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, windowClass.lpszClassName, L"TALVERIN",
                                    WS_CAPTION | WS_SYSMENU, CW_USEDEFAULT, CW_USEDEFAULT, 360, 110, nullptr, nullptr,
                                    instance, nullptr);
    if (!window) return 1;
    // Shown without taking the focus from what the user is doing.
    ::ShowWindow(window, SW_SHOWNOACTIVATE);
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    return 0;
}
