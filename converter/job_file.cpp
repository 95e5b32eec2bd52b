/*
 * Writes a file whole by way of a temporary file: the temporary is created with no sharing,
 * written in chunks, flushed, closed, and then moved over the target with replace and
 * write-through. A move refused because another process holds the file is tried again every 20 ms
 * for up to 2 s. Any failure deletes the temporary and logs the error. The step seam is called
 * after each stage that leaves something on disk.
 */
#include "job_file.h"

#include "log.h"
#include "text.h"
#include "unique_handle.h"
#include "wide.h"

#include <windows.h>

#include <algorithm>

namespace tlvr {
namespace {

// How long a move waits for another process to let go of the file, and the
// pause between attempts.
constexpr DWORD kReplaceWaitMs = 2000;
constexpr DWORD kReplacePauseMs = 20;

void LogFailure(const char16_t* what, const std::u16string& path, DWORD error) {
    LogLine(FormatText(u"%s %s (error %d).", {what, path, static_cast<long long>(error)}));
}

// WriteFile takes a DWORD count, so the bytes go in chunks of at most 1 GiB. A write that reports
// 0 bytes sets ERROR_WRITE_FAULT, so the caller reads a real error instead of looping forever.
bool WriteAll(HANDLE file, std::string_view bytes) {
    while (!bytes.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), std::size_t{1} << 30));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data(), chunk, &written, nullptr)) return false;
        if (written == 0) {
            ::SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

}  // namespace

bool ReplaceFileWhole(const std::u16string& path, const std::u16string& temporary, std::string_view bytes,
                      const StepSeam& afterStep) {
    auto step = [&afterStep](std::u16string_view name) {
        if (afterStep) afterStep(name);
    };
    {
        UniqueFile file(
            ::CreateFileW(W(temporary), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) {
            LogFailure(u"Failed to create", temporary, ::GetLastError());
            return false;
        }
        step(u"temporary job file made");
        const bool written = WriteAll(file.get(), bytes);
        if (written) step(u"temporary job file written");
        if (!written || !::FlushFileBuffers(file.get())) {
            // The error is read before the handle is closed and the file deleted, because those
            // calls may change the last error.
            const DWORD error = ::GetLastError();
            // The handle was opened with no sharing, so it is closed first or the delete would be
            // refused.
            file.reset();
            ::DeleteFileW(W(temporary));
            LogFailure(u"Failed to write", temporary, error);
            return false;
        }
        step(u"temporary job file flushed");
    }
    // The block above has closed the temporary, so the move is not refused by this process's own
    // handle.
    step(u"temporary job file closed");
    const ULONGLONG start = ::GetTickCount64();
    for (;;) {
        if (::MoveFileExW(W(temporary), W(path), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            step(u"job file replaced");
            return true;
        }
        const DWORD error = ::GetLastError();
        // Only these errors count as the file being held for a moment; any other error ends the
        // attempt at once.
        const bool held =
            error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION;
        // The wait is measured as unsigned elapsed ticks since the first attempt.
        if (!held || ::GetTickCount64() - start >= kReplaceWaitMs) {
            ::DeleteFileW(W(temporary));
            LogFailure(u"Failed to replace", path, error);
            return false;
        }
        ::Sleep(kReplacePauseMs);
    }
}

}  // namespace tlvr
