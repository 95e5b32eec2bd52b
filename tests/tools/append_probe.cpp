// Shows whether a handle opened with append-only access really appends.
// On Windows a handle granted FILE_APPEND_DATA without FILE_WRITE_DATA writes
// at the end of the file whatever its file position; the diagnostic log once
// relied on that for writers in other processes. Run by hand:
//
//   wine append_probe.exe <scratch file>
//
// It prints the file after each step and the count of records kept whole when
// several handles append at the same moment, then "atomic appends: yes" or
// "atomic appends: no" (exit code 0 or 1).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

HANDLE OpenAppendOnly(const wchar_t* path) {
    return ::CreateFileW(path, FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
}

void Put(HANDLE file, const char* text) {
    DWORD written = 0;
    ::WriteFile(file, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

std::string Contents(const wchar_t* path) {
    HANDLE file =
        ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    std::string text;
    char buffer[256];
    DWORD n = 0;
    while (file != INVALID_HANDLE_VALUE && ::ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0)
        text.append(buffer, n);
    if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    return text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: append_probe <scratch file>\n");
        return 2;
    }
    const wchar_t* path = argv[1];
    ::DeleteFileW(path);

    // 1. One append-only handle, its position moved back to the start.
    HANDLE a = OpenAppendOnly(path);
    if (a == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "cannot open the file (error %lu)\n", ::GetLastError());
        return 2;
    }
    Put(a, "0123456789");
    LARGE_INTEGER zero{};
    ::SetFilePointerEx(a, zero, nullptr, FILE_BEGIN);
    Put(a, "ab");
    const std::string one = Contents(path);
    std::printf("one handle, position 0 then write \"ab\": \"%s\" (appending gives \"0123456789ab\")\n", one.c_str());

    // 2. Two append-only handles, as two processes have them: both move to
    // the end, then both write, as two log writers racing each other do.
    HANDLE b = OpenAppendOnly(path);
    ::SetFilePointerEx(a, zero, nullptr, FILE_END);
    ::SetFilePointerEx(b, zero, nullptr, FILE_END);
    Put(a, "XY");
    Put(b, "ZW");
    const std::string two = Contents(path);
    std::printf("two handles, both at the end, then \"XY\" and \"ZW\": \"%s\" (appending gives \"%sXYZW\")\n",
                two.c_str(), one.c_str());
    ::CloseHandle(a);
    ::CloseHandle(b);
    ::DeleteFileW(path);

    // 3. Writers at the same moment: threads with a handle each, every
    // record one write of 64 bytes; with `seek`, each write is preceded by a
    // move to the end, as the log does.
    constexpr int kWriters = 4;
    constexpr int kRecords = 2000;
    bool racesKept = true;
    for (bool seek : {false, true}) {
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([=] {
                HANDLE file = OpenAppendOnly(path);
                char record[65];
                for (int i = 0; i < kRecords; ++i) {
                    std::snprintf(record, sizeof record, "%d %05d %-55s\n", w, i, "");
                    if (seek) ::SetFilePointerEx(file, LARGE_INTEGER{}, nullptr, FILE_END);
                    Put(file, record);
                }
                ::CloseHandle(file);
            });
        for (std::thread& t : writers) t.join();
        const std::string all = Contents(path);
        int whole = 0;
        for (std::size_t at = 0; at + 64 <= all.size(); at += 64)
            if (all[at + 63] == '\n' && all[at + 1] == ' ' && all[at + 7] == ' ') ++whole;
        std::printf("%d threads x %d records of 64 bytes%s: %zu bytes, %d whole records of %d\n", kWriters, kRecords,
                    seek ? ", each after a move to the end" : "", all.size(), whole, kWriters * kRecords);
        racesKept = racesKept && whole == kWriters * kRecords && all.size() == 64u * kWriters * kRecords;
        ::DeleteFileW(path);
    }

    const bool appends = one == "0123456789ab" && two == one + "XYZW" && racesKept;
    std::printf("atomic appends: %s\n", appends ? "yes" : "no");
    return appends ? 0 : 1;
}
