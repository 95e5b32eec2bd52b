// Appends one line to a record file that several processes write at once
// (the sample client's --record, the test clients'). An append-only handle
// is not enough: some platforms look up the end and write there in two steps,
// so two writers at the same moment overwrite each other's line. A named
// mutex of the file keeps each line's seek to the end and its write together
// across processes, as the diagnostic log does.
#pragma once

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace record_line {

// One lock per record file: the name is a hash of the upper-cased path, so
// that every spelling of the path that differs only in case shares it. The
// lock lives in the session's namespace: the clients that record into one
// file are those of one session.
inline std::wstring LockName(const std::wstring& path) {
    std::wstring upper = path;
    if (!upper.empty()) ::CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
    std::uint64_t hash = 14695981039346656037ull;
    for (wchar_t c : upper) {
        hash ^= static_cast<std::uint16_t>(c);
        hash *= 1099511628211ull;
    }
    wchar_t name[64];
    std::swprintf(name, 64, L"TALVERIN_record_%016llx", static_cast<unsigned long long>(hash));
    return name;
}

// A writer that hangs holding the lock holds the others up at most this
// long per line; then the line is written unguarded rather than lost.
constexpr DWORD kLockWaitMs = 5000;

inline bool Append(const std::wstring& path, const std::string& line) {
    HANDLE lock = ::CreateMutexW(nullptr, FALSE, LockName(path).c_str());
    bool owned = false;
    if (lock) {
        const DWORD wait = ::WaitForSingleObject(lock, kLockWaitMs);
        // Abandoned: a writer died holding it; the lock is ours all the same.
        owned = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    }
    bool whole = false;
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        LARGE_INTEGER zero{};
        DWORD written = 0;
        whole = ::SetFilePointerEx(file, zero, nullptr, FILE_END) &&
                ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
                written == line.size();
        ::CloseHandle(file);
    }
    if (owned) ::ReleaseMutex(lock);
    if (lock) ::CloseHandle(lock);
    return whole;
}

}  // namespace record_line
