// Test helper: waits for message boxes with a given caption, records each
// box's caption and text, and presses OK so that the program under test goes on.
//
//   boxwatch.exe <output file> <caption> <boxes> <time-out ms>
//
// Each box is appended to the output file as one UTF-8 line
// "<caption>\t<text>", with backslash, CR and LF in the text written as
// \\, \r and \n. Ends after <boxes> boxes or the time-out; the exit code is
// the number of boxes seen.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

std::string Utf8(const std::wstring& text) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring WindowText(HWND window) {
    DWORD_PTR length = 0;
    if (!::SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 2000, &length)) return {};
    std::wstring text(length + 1, L'\0');
    DWORD_PTR copied = 0;
    if (!::SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                               2000, &copied))
        return {};
    text.resize(copied);
    return text;
}

std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (!argv || argc < 5) return 0;
    const std::wstring output = argv[1];
    const std::wstring caption = argv[2];
    const int wanted = _wtoi(argv[3]);
    const DWORD timeout = static_cast<DWORD>(_wtoi(argv[4]));
    ::LocalFree(argv);

    int seen = 0;
    HWND last = nullptr;
    const ULONGLONG start = ::GetTickCount64();
    while (seen < wanted && ::GetTickCount64() - start < timeout) {
        HWND box = ::FindWindowW(L"#32770", caption.c_str());
        if (!box || (box == last && ::IsWindow(last))) {
            ::Sleep(20);
            continue;
        }
        // Give the box a moment to finish building its controls.
        ::Sleep(100);
        const std::wstring text = WindowText(::GetDlgItem(box, 0xFFFF));
        FILE* file = _wfopen(output.c_str(), L"ab");
        if (file) {
            std::fprintf(file, "%s\t%s\n", Escape(Utf8(WindowText(box))).c_str(), Escape(Utf8(text)).c_str());
            std::fclose(file);
        }
        ::PostMessageW(box, WM_COMMAND, IDOK, 0);
        last = box;
        ++seen;
    }
    return seen;
}
