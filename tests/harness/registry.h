// The programs' settings in the registry (64-bit view).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace harness {

void SetDword(HKEY root, const std::wstring& path, const std::wstring& name, DWORD value);
void SetString(HKEY root, const std::wstring& path, const std::wstring& name, const std::wstring& value);
void SetBinary(HKEY root, const std::wstring& path, const std::wstring& name, const std::vector<BYTE>& data,
               DWORD type);
void DeleteTree(HKEY root, const std::wstring& path);
bool ValueExists(HKEY root, const std::wstring& path, const std::wstring& name);
// Removes HKLM\Software\TALVERIN (the job stores with it) and
// HKCU\Software\TALVERIN, and every user's job records and the machine's
// claims (ClearJobRecords).
void ResetSettings();
void ClearJobRecords();

}  // namespace harness
