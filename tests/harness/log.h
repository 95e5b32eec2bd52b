// The shared log C:\vp_log.txt as the tests read it.
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>
#include <vector>

namespace harness {

std::wstring LogPath();
void DeleteLog();
// The log's entries: the text after the time stamp of every stamped line;
// lines without a stamp continue the entry before them.
std::vector<std::wstring> LogEntries();
size_t CountEntries(const std::wstring& text);
bool WaitForLogEntry(const std::wstring& text, size_t count = 1, DWORD timeoutMs = 10000);

}  // namespace harness
