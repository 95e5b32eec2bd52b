#include "durable_file.h"

#include "unique_handle.h"
#include "wide.h"

namespace tlvr {
namespace {

// A reader of the old file (a viewer, a preprocessor reading its settings)
// holds it for a moment at most; a move that finds it held waits this long.
constexpr DWORD kHeldRetryMs = 2000;
constexpr DWORD kHeldPollMs = 20;

}  // namespace

bool FlushFileToDisk(const std::u16string& path, DWORD& error) {
    const UniqueFile file(::CreateFileW(W(path), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file || !::FlushFileBuffers(file.get())) {
        error = ::GetLastError();
        return false;
    }
    return true;
}

bool ReplaceWhole(const std::u16string& from, const std::u16string& to, DWORD& error) {
    if (!FlushFileToDisk(from, error)) return false;
    const ULONGLONG start = ::GetTickCount64();
    for (;;) {
        if (::MoveFileExW(W(from), W(to), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
        error = ::GetLastError();
        const bool held =
            error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION;
        if (!held || ::GetTickCount64() - start >= kHeldRetryMs) return false;
        ::Sleep(kHeldPollMs);
    }
}

}  // namespace tlvr
