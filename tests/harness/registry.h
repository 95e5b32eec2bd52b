// The programs' settings in the registry (64-bit view).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace harness {

void SetDword(HKEY root, const std::wstring& path, const std::wstring& name, DWORD value);
void SetString(HKEY root, const std::wstring& path, const std::wstring& name, const std::wstring& value);
void SetBinary(HKEY root, const std::wstring& path, const std::wstring& name, const std::vector<BYTE>& data, DWORD type);
void DeleteTree(HKEY root, const std::wstring& path);
bool ValueExists(HKEY root, const std::wstring& path, const std::wstring& name);
// Removes HKLM\Software\TALVERIN and HKCU\Software\TALVERIN.
void ResetSettings();

}  // namespace harness
