/*
 * File utilities for tests: a per-run scratch folder and job folders under it, whole-file reading
 * and writing, reading keys from job description files, writing many-page job files, and
 * converting between UTF-8 and UTF-16. Paths are built by concatenation under C:\tlvr_test\, and
 * every read returns an empty result when the file cannot be opened.
 */
#include "harness/files.h"

#include "unique_handle.h"

namespace harness {

std::wstring ScratchDir() {
    // The initializer runs once per process; creating a folder that already exists fails without
    // harm, so the result is not checked.
    static const std::wstring dir = [] {
        const std::wstring d = L"C:\\tlvr_test\\";
        ::CreateDirectoryW(L"C:\\tlvr_test", nullptr);
        return d;
    }();
    return dir;
}

std::wstring FreshJobDirectory(const std::wstring& name) {
    const std::wstring dir = ScratchDir() + name;
    WIN32_FIND_DATAW data;
    tlvr::UniqueFind find(::FindFirstFileW((dir + L"\\*").c_str(), &data));
    if (find) {
        do {
            // Only files are deleted; subfolders and their contents stay.
            if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                ::DeleteFileW((dir + L"\\" + data.cFileName).c_str());
        } while (::FindNextFileW(find.get(), &data));
    }
    ::CreateDirectoryW(dir.c_str(), nullptr);
    return dir;
}

std::vector<BYTE> ReadFileBytes(const std::wstring& path) {
    std::vector<BYTE> bytes;
    // Sharing read, write and delete lets a test read a file that another process still has open
    // for writing.
    tlvr::UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        0, nullptr));
    if (!file) return bytes;
    BYTE chunk[65536];
    DWORD read = 0;
    // Reads in 64 KiB chunks until a read fails or returns 0 bytes at the end of the file.
    while (::ReadFile(file.get(), chunk, sizeof chunk, &read, nullptr) && read > 0)
        bytes.insert(bytes.end(), chunk, chunk + read);
    return bytes;
}

std::vector<std::string> ReadLines(const std::wstring& path) {
    const std::vector<BYTE> bytes = ReadFileBytes(path);
    std::vector<std::string> lines;
    std::string current;
    for (BYTE b : bytes) {
        if (b == '\n') {
            // A line is stored only when its LF arrives, so text after the last LF is dropped; CR
            // bytes are skipped anywhere.
            lines.push_back(current);
            current.clear();
        } else if (b != '\r') {
            current.push_back(static_cast<char>(b));
        }
    }
    return lines;
}

bool FileExists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void WriteFileBytes(const std::wstring& path, const std::string& bytes) {
    tlvr::UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD written = 0;
    if (file) ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

std::wstring JobString(const std::wstring& jobFile, const wchar_t* section, const wchar_t* key) {
    wchar_t buffer[1024] = {};
    ::GetPrivateProfileStringW(section, key, L"", buffer, 1024, jobFile.c_str());
    // Empty when the file, section or key is missing; values longer than the buffer are cut short.
    return buffer;
}

std::vector<std::wstring> WriteManyPageJob(const std::wstring& jobFile, int count) {
    // Drops the last four characters, so jobFile is expected to end in a four-character extension
    // such as .ini.
    const std::wstring stem = jobFile.substr(0, jobFile.size() - 4);
    std::wstring ini = L"\xFEFF[Device]\r\nDeviceName=TALVERIN\r\n[EMF]\r\nCount=" + std::to_wstring(count) + L"\r\n";
    std::vector<std::wstring> pages;
    for (int i = 0; i < count; ++i) {
        // Numbers from 10000 keep five digits for the first 90000 pages. Example: job.ini gives
        // job_p10000.emf, job_p10001.emf, and so on.
        pages.push_back(stem + L"_p" + std::to_wstring(10000 + i) + L".emf");
        WriteFileBytes(pages.back(), "page");
        ini += L"File" + std::to_wstring(i) + L"=" + pages.back() + L"\r\n";
    }
    // The wchar_t buffer is written as raw bytes, which gives UTF-16LE on Windows; the leading
    // U+FEFF becomes the mark FF FE.
    WriteFileBytes(jobFile, std::string(reinterpret_cast<const char*>(ini.data()), ini.size() * sizeof(wchar_t)));
    return pages;
}

std::wstring Widen(const std::string& utf8) {
    // The first call only measures the length; if it returns 0 (empty or invalid input), the
    // result is empty.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(n, L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string Utf16FileBytes(const std::wstring& text, bool littleEndian) {
    std::string out = littleEndian ? "\xFF\xFE" : "\xFE\xFF";
    for (const wchar_t c : text) {
        const char low = static_cast<char>(c & 0xFF), high = static_cast<char>(c >> 8);
        // Example: "A" gives FF FE 41 00 little-endian and FE FF 00 41 big-endian.
        out += littleEndian ? std::string{low, high} : std::string{high, low};
    }
    return out;
}

std::string Narrow(const std::wstring& text) {
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    // Sized by a first measuring call, as in Widen.
    std::string out(n, '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace harness
