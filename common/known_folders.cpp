/*
 * Finds shell folders by loading the shell's library from the system folder for one call, and
 * builds the path and access list of the claims folder.
 */
#include "known_folders.h"

#include "unique_handle.h"
#include "wide.h"

#include <windows.h>
#include <shlobj.h>

namespace tlvr {

std::u16string KnownFolder(int csidl) {
    wchar_t system[MAX_PATH] = {};
    const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
    // A result of MAX_PATH or more means the system folder's path did not fit.
    if (n == 0 || n >= MAX_PATH) return {};
    const std::u16string library = U16(system, n) + u"\\shell32.dll";  // from the system folder only
    const UniqueLibrary shell(::LoadLibraryW(W(library)));
    if (!shell) return {};
    using FolderPath = HRESULT(WINAPI*)(HWND, int, HANDLE, DWORD, LPWSTR);
    const auto folderPath =
        reinterpret_cast<FolderPath>(reinterpret_cast<void*>(::GetProcAddress(shell.get(), "SHGetFolderPathW")));
    wchar_t base[MAX_PATH] = {};
    const bool found =
        folderPath && SUCCEEDED(folderPath(nullptr, csidl | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, base));
    return found ? U16(base) : std::u16string();
}

std::u16string ClaimsFolderPath() {
    const std::u16string base = KnownFolder(CSIDL_COMMON_APPDATA);
    // An empty base stays empty instead of becoming the relative path \TALVERIN\Claims.
    return base.empty() ? base : base + u"\\TALVERIN\\Claims";
}

std::u16string ClaimsFolderSecurity() {
    return u"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200ab;;;BU)(A;OIIO;0x130089;;;BU)(A;OIIO;FA;;;CO)";
}

}  // namespace tlvr
