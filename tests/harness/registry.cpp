/*
 * Lets tests set up and reset the programs' registry settings and job files. Each setter opens the
 * key, or creates it with any missing parents, through CreateKey, writes one value and lets the
 * UniqueKey close the key on return. Every registry and file call's result is ignored, so a
 * missing key or file is no failure. ResetSettings removes both settings trees and then clears the
 * record and claim files.
 */
#include "harness/registry.h"

#include "unique_handle.h"

namespace harness {

namespace {

// Opened with full access so the same key serves any setter; the RegCreateKeyExW result is not
// checked, and a key that cannot be made is handed back as it stands.
tlvr::UniqueKey CreateKey(HKEY root, const std::wstring& path) {
    tlvr::UniqueKey key;
    ::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
    return key;
}

}  // namespace

void SetDword(HKEY root, const std::wstring& path, const std::wstring& name, DWORD value) {
    tlvr::UniqueKey key = CreateKey(root, path);
    ::RegSetValueExW(key.get(), name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// The byte count includes the terminating null that REG_SZ expects: "abc" gives (3 + 1) * 2 = 8
// bytes.
void SetString(HKEY root, const std::wstring& path, const std::wstring& name, const std::wstring& value) {
    tlvr::UniqueKey key = CreateKey(root, path);
    ::RegSetValueExW(key.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

// `type` is written as given, so any value type can be stored; an empty vector writes a value of
// zero bytes.
void SetBinary(HKEY root, const std::wstring& path, const std::wstring& name, const std::vector<BYTE>& data,
               DWORD type) {
    tlvr::UniqueKey key = CreateKey(root, path);
    ::RegSetValueExW(key.get(), name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
}

// Both results are ignored, so deleting a path that does not exist does nothing.
void DeleteTree(HKEY root, const std::wstring& path) {
    ::RegDeleteTreeW(root, path.c_str());
    ::RegDeleteKeyW(root, path.c_str());
}

// Opens read-only; a missing key and a missing value both give false, and the value's data is
// never read.
bool ValueExists(HKEY root, const std::wstring& path, const std::wstring& name) {
    tlvr::UniqueKey key;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) return false;
    return ::RegQueryValueExW(key.get(), name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

namespace {

// Removes only the plain files directly in `folder`; subfolders and their contents stay, and a
// missing folder returns at once.
void DeleteFilesIn(const std::wstring& folder) {
    WIN32_FIND_DATAW found;
    HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            ::DeleteFileW((folder + L"\\" + found.cFileName).c_str());
    } while (::FindNextFileW(find, &found));
    ::FindClose(find);
}

}  // namespace

void ClearJobRecords() {
    WIN32_FIND_DATAW found;
    HANDLE find = ::FindFirstFileW(L"C:\\users\\*", &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name != L"." && name != L"..")
                DeleteFilesIn(L"C:\\users\\" + name + L"\\AppData\\Local\\TALVERIN\\Records");
        } while (::FindNextFileW(find, &found));
        ::FindClose(find);
    }
    DeleteFilesIn(L"C:\\ProgramData\\TALVERIN\\Claims");
}

void ResetSettings() {
    DeleteTree(HKEY_LOCAL_MACHINE, L"Software\\TALVERIN");
    DeleteTree(HKEY_CURRENT_USER, L"Software\\TALVERIN");
    ClearJobRecords();
}

}  // namespace harness
