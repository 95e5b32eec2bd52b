// Counts the record lines kept whole when many processes append to one file
// at the same moment, written the old way (an append-only handle, one write)
// and through record_line::Append (a named lock of the file around the seek
// to the end and the write). Run by hand:
//
//   wine record_probe.exe <scratch folder> [processes [lines]]
//
// It prints, per way, the whole lines of all that were written (exit code 1
// when the locked way lost any).
#include "record_line.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

void AppendOnly(const std::wstring& path, const std::string& line) {
    HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    ::CloseHandle(file);
}

// Every line has the same length, so a torn or overwritten one shows.
std::string Line(int process, int line) {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "commandline 0 C:\\jobs\\process_%03d\\job_%05d.ini\n", process, line);
    return buffer;
}

size_t WholeLines(const std::wstring& path, size_t expectedLength) {
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    std::string text;
    char buffer[65536];
    DWORD n = 0;
    while (file != INVALID_HANDLE_VALUE && ::ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0)
        text.append(buffer, n);
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    size_t whole = 0;
    for (size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1)
        whole += end + 1 - pos == expectedLength && text.compare(pos, 16, "commandline 0 C:") == 0;
    return whole;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 6 && std::wstring(argv[1]) == L"--write") {  // one writer: way, file, process, lines
        const bool locked = std::wstring(argv[2]) == L"locked";
        const int process = _wtoi(argv[4]);
        const int lines = _wtoi(argv[5]);
        for (int i = 0; i < lines; ++i) {
            if (locked) (void)record_line::Append(argv[3], Line(process, i));
            else AppendOnly(argv[3], Line(process, i));
        }
        return 0;
    }
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: record_probe <scratch folder> [processes [lines]]\n");
        return 2;
    }
    const int processes = argc > 2 ? _wtoi(argv[2]) : 20;
    const int lines = argc > 3 ? _wtoi(argv[3]) : 200;
    wchar_t self[MAX_PATH * 2] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
    bool lockedWhole = true;
    for (const wchar_t* way : {L"append-only", L"locked"}) {
        const std::wstring path = std::wstring(argv[1]) + L"\\record_" + way + L".txt";
        ::DeleteFileW(path.c_str());
        std::vector<HANDLE> writers;
        for (int p = 0; p < processes; ++p) {
            std::wstring line = L"\"" + std::wstring(self) + L"\" --write " + way + L" \"" + path + L"\" " +
                                std::to_wstring(p) + L" " + std::to_wstring(lines);
            STARTUPINFOW startup{};
            startup.cb = sizeof startup;
            PROCESS_INFORMATION info{};
            if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
                writers.push_back(info.hProcess);
                ::CloseHandle(info.hThread);
            }
        }
        for (HANDLE writer : writers) {
            ::WaitForSingleObject(writer, INFINITE);
            ::CloseHandle(writer);
        }
        const size_t whole = WholeLines(path, Line(0, 0).size());
        const size_t written = writers.size() * static_cast<size_t>(lines);
        std::printf("%ls: %zu processes x %d lines: %zu whole lines of %zu\n", way, writers.size(), lines, whole,
                    written);
        if (std::wstring(way) == L"locked") lockedWhole = whole == written;
    }
    return lockedWhole ? 0 : 1;
}
