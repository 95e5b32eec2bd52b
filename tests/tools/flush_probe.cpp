// Run by hand under strace (scripts/flush_probe.sh): what RegFlushKey and
// FlushFileBuffers ask of the system under Wine. Each call is fenced by the
// opening of a marker path that the trace shows, so that the system calls in
// between are that call's.
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

// A marker in the trace: a file made and removed again.
void Mark(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    std::swprintf(path, MAX_PATH, L"C:\\flush_probe_mark_%ls", name);
    const HANDLE h = ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
}

}  // namespace

int wmain() {
    HKEY key = nullptr;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\TALVERIN flush probe", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                          &key, nullptr) != ERROR_SUCCESS)
        return 1;
    const DWORD value = 1;
    ::RegSetValueExW(key, L"written", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    Mark(L"RegFlushKey_begin");
    const LONG flushed = ::RegFlushKey(key);
    Mark(L"RegFlushKey_end");
    ::RegCloseKey(key);

    const HANDLE file = ::CreateFileW(L"C:\\flush_probe.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    ::WriteFile(file, "durable?\n", 9, &written, nullptr);
    Mark(L"FlushFileBuffers_begin");
    const BOOL fileFlushed = ::FlushFileBuffers(file);
    Mark(L"FlushFileBuffers_end");
    ::CloseHandle(file);
    Mark(L"MoveFileEx_begin");
    const BOOL moved = ::MoveFileExW(L"C:\\flush_probe.txt", L"C:\\flush_probe_moved.txt",
                                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    Mark(L"MoveFileEx_end");
    std::printf("RegFlushKey %ld, FlushFileBuffers %d, MoveFileExW %d\n", flushed, fileFlushed, moved);
    return 0;
}
