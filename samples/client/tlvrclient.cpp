// tlvrclient.exe: a sample client application. It takes a job in any of the
// three transfer modes and shows the text files the job description file lists.
//
//   tlvrclient.exe [--record FILE] [--stamp] [--quit] [--format NAME] [--class NAME] [--title TITLE] [JOB FILE]
//
// JOB FILE is the rest of the command line (the agent appends it unquoted).
// In copy-data mode the job arrives as WM_COPYDATA; in clipboard mode as a
// message from 0x8000 to 0xBFFF, with the path on the clipboard in the
// format NAME (default "TALVERIN job"). --record appends one UTF-8 line per
// job received to FILE: "<mode> <number> <path>" (mode commandline, copydata
// with the tag, or clipboard with the message number). --stamp puts the
// system's tick count in milliseconds after the number (for latency figures).
// --quit closes the client once it has shown a job from its command line.
#include "record_line.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::wstring g_record;
bool g_stamp = false;
bool g_quit = false;
std::wstring g_format = L"TALVERIN job";
std::wstring g_class = L"TALVERIN sample client";
std::wstring g_title = L"TALVERIN client";
HWND g_text = nullptr;

std::string Utf8(const std::wstring& text) {
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring FromCodePage(UINT codePage, const char* bytes, size_t size) {
    const int n = ::MultiByteToWideChar(codePage, 0, bytes, static_cast<int>(size), nullptr, 0);
    std::wstring out(n > 0 ? n : 0, L'\0');
    if (n > 0) ::MultiByteToWideChar(codePage, 0, bytes, static_cast<int>(size), out.data(), n);
    return out;
}

std::wstring ReadTextFile(const std::wstring& path) {
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return L"(cannot read " + path + L")";
    std::string bytes;
    char chunk[65536];
    DWORD read = 0;
    while (::ReadFile(file, chunk, sizeof chunk, &read, nullptr) && read > 0) bytes.append(chunk, read);
    ::CloseHandle(file);
    if (bytes.size() >= 2 && bytes.compare(0, 2, "\xFF\xFE") == 0)
        return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data() + 2), (bytes.size() - 2) / 2);
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
        return FromCodePage(CP_UTF8, bytes.data() + 3, bytes.size() - 3);
    return FromCodePage(CP_ACP, bytes.data(), bytes.size());
}

void ShowJob(const std::wstring& jobFile) {
    std::wstring shown = L"Job: " + jobFile + L"\r\n";
    const UINT count = ::GetPrivateProfileIntW(L"TXT", L"Count", 0, jobFile.c_str());
    for (UINT i = 0; i < count && i < 10000; ++i) {
        wchar_t name[1024] = {};
        ::GetPrivateProfileStringW(L"TXT", (L"File" + std::to_wstring(i)).c_str(), L"", name, 1024, jobFile.c_str());
        shown += L"\r\n--- " + std::wstring(name) + L"\r\n" + ReadTextFile(name) + L"\r\n";
    }
    if (count == 0) shown += L"\r\n(no text files)\r\n";
    ::SetWindowTextW(g_text, shown.c_str());
}

void Record(const char* mode, unsigned long long number, const std::wstring& path) {
    if (g_record.empty()) return;
    char head[96];
    if (g_stamp)
        std::snprintf(head, sizeof head, "%s %llu %llu ", mode, number,
                      static_cast<unsigned long long>(::GetTickCount64()));
    else std::snprintf(head, sizeof head, "%s %llu ", mode, number);
    // One line per job, kept whole however many clients record at once.
    (void)record_line::Append(g_record, head + Utf8(path) + "\n");
}

// The 8-bit path at the start of a block, up to its first NUL.
std::wstring PathFromBlock(const char* block, size_t size) {
    size_t length = 0;
    while (length < size && block[length]) ++length;
    return FromCodePage(CP_ACP, block, length);
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message >= 0x8000 && message <= 0xBFFF) {
        std::wstring path;
        const UINT format = ::RegisterClipboardFormatW(g_format.c_str());
        // Another program (a clipboard history) may have the clipboard open
        // for a moment: the job is read with this window, tried for a while.
        const ULONGLONG start = ::GetTickCount64();
        bool opened = false;
        while (!(opened = ::OpenClipboard(window) != FALSE) && ::GetTickCount64() - start < 2000) ::Sleep(10);
        if (opened) {
            if (HANDLE data = ::GetClipboardData(format)) {
                if (const char* block = static_cast<const char*>(::GlobalLock(data))) {
                    path = PathFromBlock(block, ::GlobalSize(data));
                    ::GlobalUnlock(data);
                }
            }
            ::CloseClipboard();
        }
        Record("clipboard", message, path);
        ShowJob(path);
        return 0;
    }
    switch (message) {
    case WM_COPYDATA: {
        const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        const std::wstring path = PathFromBlock(static_cast<const char*>(data->lpData), data->cbData);
        Record("copydata", static_cast<unsigned long long>(data->dwData), path);
        ShowJob(path);
        return TRUE;
    }
    case WM_SIZE:
        ::MoveWindow(g_text, 0, 0, LOWORD(lParam), HIWORD(lParam), TRUE);
        return 0;
    case WM_CLOSE:
        ::DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
    default:
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

// The command line after the program's name: options, then the job path.
std::wstring ParseCommandLine() {
    std::wstring line = ::GetCommandLineW();
    size_t i = 0;
    bool quoted = false;
    for (; i < line.size(); ++i) {
        if (line[i] == L'"') quoted = !quoted;
        else if (line[i] <= L' ' && !quoted) break;
    }
    auto skipBlanks = [&] {
        while (i < line.size() && line[i] <= L' ') ++i;
    };
    auto token = [&] {
        skipBlanks();
        std::wstring t;
        if (i < line.size() && line[i] == L'"') {
            const size_t end = line.find(L'"', i + 1);
            t = line.substr(i + 1, end == std::wstring::npos ? std::wstring::npos : end - i - 1);
            i = end == std::wstring::npos ? line.size() : end + 1;
        } else {
            while (i < line.size() && line[i] > L' ') t.push_back(line[i++]);
        }
        return t;
    };
    for (;;) {
        skipBlanks();
        const size_t start = i;
        const std::wstring option = token();
        if (option == L"--record") g_record = token();
        else if (option == L"--stamp") g_stamp = true;
        else if (option == L"--quit") g_quit = true;
        else if (option == L"--format") g_format = token();
        else if (option == L"--class") g_class = token();
        else if (option == L"--title") g_title = token();
        else {
            i = start;
            break;
        }
    }
    return line.substr(i);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
    const std::wstring jobFile = ParseCommandLine();
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = g_class.c_str();
    if (!::RegisterClassW(&windowClass)) return 1;
    HWND window = ::CreateWindowExW(0, g_class.c_str(), g_title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                    CW_USEDEFAULT, 720, 540, nullptr, nullptr, instance, nullptr);
    if (!window) return 1;
    g_text = ::CreateWindowExW(
        WS_EX_CLIENTEDGE, L"EDIT", L"Waiting for a print job...",
        WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_HSCROLL | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | ES_AUTOHSCROLL,
        0, 0, 0, 0, window, nullptr, instance, nullptr);
    HFONT font = static_cast<HFONT>(::GetStockObject(ANSI_FIXED_FONT));
    ::SendMessageW(g_text, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    ::ShowWindow(window, show);
    RECT client;
    ::GetClientRect(window, &client);
    ::MoveWindow(g_text, 0, 0, client.right, client.bottom, TRUE);
    if (!jobFile.empty()) {
        Record("commandline", 0, jobFile);
        ShowJob(jobFile);
        if (g_quit) ::PostMessageW(window, WM_CLOSE, 0, 0);
    }
    MSG msg;
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    return 0;
}
