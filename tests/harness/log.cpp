/*
 * Reads the shared log as UTF-16LE text and splits it into entries at time-stamped lines.
 * Continuation lines are appended to the entry before them. Counting and waiting re-read the whole
 * file each time, so they see whatever the programs have written so far.
 */
#include "harness/log.h"

#include "harness/files.h"
#include "harness/processes.h"

#include <cwctype>

namespace harness {

namespace {

bool IsStamped(const std::wstring& line) {
    // "YYYY-MM-DD hh:mm:ss.mmm:\t" with a year of at least four digits.
    const size_t tab = line.find(L'\t');
    // A 24-character stamp must fit before the tab.
    if (tab == std::wstring::npos || tab < 24) return false;
    const std::wstring stamp = line.substr(tab - 24, 24);
    const wchar_t* shape = L"0000-00-00 00:00:00.000:";
    for (size_t i = 0; i < 24; ++i) {
        if (shape[i] == L'0' ? !iswdigit(stamp[i]) : stamp[i] != shape[i]) return false;
    }
    // Characters before the fixed-width part must all be digits, which allows years longer than
    // four digits: a five-digit year puts the tab at 25, with one leading digit.
    for (size_t i = 0; i < tab - 24; ++i)
        if (!iswdigit(line[i])) return false;
    return true;
}

}  // namespace

std::wstring LogPath() { return L"C:\\vp_log.txt"; }

void DeleteLog() {
    ::SetFileAttributesW(LogPath().c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(LogPath().c_str());
    ::RemoveDirectoryW(LogPath().c_str());
}

std::vector<std::wstring> LogEntries() {
    const std::vector<BYTE> bytes = ReadFileBytes(LogPath());
    std::wstring text;
    // Skips the FF FE mark if present; a trailing odd byte is dropped by the pair loop.
    size_t start = (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) ? 2 : 0;
    for (size_t i = start; i + 1 < bytes.size(); i += 2)
        text.push_back(static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8)));
    std::vector<std::wstring> entries;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(L"\r\n", pos);
        const std::wstring line = text.substr(pos, end == std::wstring::npos ? std::wstring::npos : end - pos);
        pos = end == std::wstring::npos ? text.size() : end + 2;
        // Unlike ReadLines, a last line without CRLF is kept; a line without a stamp before any
        // entry is marked with an <unstamped> prefix.
        if (IsStamped(line)) entries.push_back(line.substr(line.find(L'\t') + 1));
        else if (!entries.empty()) entries.back() += L"\r\n" + line;
        else entries.push_back(L"<unstamped>" + line);
    }
    return entries;
}

size_t CountEntries(const std::wstring& text) {
    size_t n = 0;
    // Counts only exact, whole-entry matches.
    for (const std::wstring& e : LogEntries()) n += e == text;
    return n;
}

bool WaitForLogEntry(const std::wstring& text, size_t count, DWORD timeoutMs) {
    return WaitFor([&] { return CountEntries(text) >= count; }, timeoutMs);
}

}  // namespace harness
