// Files of a test run: the scratch folder, job folders and job files, whole
// files read and written, and the text conversions tests compare with.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace harness {

// A scratch directory of this test run (created on first use).
std::wstring ScratchDir();
// A fresh directory for one test's jobs.
std::wstring FreshJobDirectory(const std::wstring& name);

std::vector<BYTE> ReadFileBytes(const std::wstring& path);
// The file's lines without their line ends; a last line not yet ended by its
// line feed is being written and left out.
std::vector<std::string> ReadLines(const std::wstring& path);
bool FileExists(const std::wstring& path);
void WriteFileBytes(const std::wstring& path, const std::string& bytes);

// Reads a string from a job description file.
std::wstring JobString(const std::wstring& jobFile, const wchar_t* section, const wchar_t* key);
// A job file of `count` pages (UTF-16 with its mark, as the producer writes
// it) listing small stand-in page files beside it; returns the page files.
std::vector<std::wstring> WriteManyPageJob(const std::wstring& jobFile, int count);

// The bytes of a file of UTF-16 text with its mark, either way round.
std::string Utf16FileBytes(const std::wstring& text, bool littleEndian);

std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& text);

}  // namespace harness
