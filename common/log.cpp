#include "log.h"

#include "program.h"
#include "report.h"
#include "text.h"
#include "unique_handle.h"
#include "wide.h"

#include <sddl.h>

#include <atomic>
#include <mutex>

namespace tlvr {
namespace {

// Guards the handle and keeps this process's seek and write together.
std::mutex g_logMutex;
UniqueFile g_logFile;

// Keeps the seek and the write of a line together across every process that
// writes the log: the agents of all sessions and their converters. An
// append-only handle is not enough everywhere: some platforms look up the end
// and write there in two steps, so writers at the same moment overwrite each
// other's lines.
UniqueKernelHandle g_machineLock;

// Every user's programs must be able to take the lock, so everyone may wait
// on it and release it; every other right stays with the local system account
// and the administrators.
constexpr wchar_t kMachineLockSecurity[] = L"D:P(A;;0x00100001;;;WD)(A;;0x001F0001;;;SY)(A;;0x001F0001;;;BA)";

// A writer that hangs while holding the lock (one that dies releases it at
// once, as abandoned), or another user's program that holds it on purpose,
// holds up a line at most this long; after that the line is written
// unguarded rather than lost. Every writer holds the lock for one write, so
// a line waits this long only behind a crowd on a busy machine or a holder
// that does not let go.
constexpr DWORD kMachineLockWaitMs = 100;
// After a wait that ran out, the lines of this process wait only this long
// until one gets the lock again: a holder that does not let go costs a process
// one long wait and then a few milliseconds a line (well inside 200 ms for a
// job's lines), while a crowd of writers, which lets go every moment, still
// keeps every line whole.
constexpr DWORD kStuckLockWaitMs = 5;
std::atomic<bool> g_lockStuck{false};

// Errors of an open that another program's hold on the file explains; they
// may clear within moments (a backup, a virus scanner, an editor saving).
bool HeldByAnotherProgram(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED;
}
constexpr DWORD kLogOpenRetryInterval = 100;

UniqueKernelHandle CreateMachineLock() {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(kMachineLockSecurity, SDDL_REVISION_1, &descriptor,
                                                               nullptr))
        attributes.lpSecurityDescriptor = descriptor;
    UniqueLocal descriptorOwner(descriptor);
    // The global name reaches every session. Systems without sessions refuse
    // it; there the plain name is the machine's one namespace. Without any
    // lock (none could be made or opened) lines are written unguarded.
    UniqueKernelHandle lock;
    for (const char16_t* pattern : {u"Global\\%s_log_mutex", u"%s_log_mutex"}) {
        const std::u16string name = FormatText(pattern, {kProductWord});
        // Only the rights every writer has, so that a lock made by another
        // user's program opens as well.
        lock.reset(::CreateMutexExW(&attributes, W(name), 0, SYNCHRONIZE | MUTEX_MODIFY_STATE));
        if (lock) break;
    }
    return lock;
}

// Holds the machine-wide lock for a scope, if it can be had within the
// bound (shorter once a holder kept it past the bound).
class MachineLockScope {
public:
    explicit MachineLockScope(HANDLE lock) noexcept
        : hold_(lock, g_lockStuck.load() ? kStuckLockWaitMs : kMachineLockWaitMs) {
        if (lock) g_lockStuck.store(!hold_.held());
    }

private:
    MutexHold hold_;
};

DWORD g_openError = 0;

}  // namespace

void ReportLogOpenFailure() {
    const std::u16string text = FormatLine(u"Failed to open the log file:\n%s", {kLogFilePath});
    if (CurrentProgram() == ProgramKind::Agent) {
        Notify(text, 0xF001);
    } else {
        ::SetLastError(g_openError);
        ReportError(text, 0xF001, 0);
    }
}

bool OpenLog(bool report) {
    const std::u16string path(kLogFilePath);
    UniqueKernelHandle machineLock = CreateMachineLock();
    UniqueFile file;
    DWORD openError = 0;
    const ULONGLONG start = ::GetTickCount64();
    for (;;) {
        {
            // Creating the file and writing its mark happen under the lock, so
            // that no other writer's line can come before the mark.
            MachineLockScope locked(machineLock.get());
            file.reset(::CreateFileW(W(path), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr));
            openError = ::GetLastError();
            if (file && openError != ERROR_ALREADY_EXISTS) {
                static const BYTE bom[2] = {0xFF, 0xFE};
                DWORD written = 0;
                (void)::WriteFile(file.get(), bom, sizeof bom, &written, nullptr);
            }
        }
        if (file || !HeldByAnotherProgram(openError) || ::GetTickCount64() - start >= kLogOpenRetryMs) break;
        ::Sleep(kLogOpenRetryInterval);
    }
    if (!file) {
        g_openError = openError;
        if (report) ReportLogOpenFailure();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        g_logFile = std::move(file);
        g_machineLock = std::move(machineLock);
    }
    WriteLogLine(CurrentProgram() == ProgramKind::Agent ? u"Agent started." : u"Converter started.");
    return true;
}

void WriteLogLine(std::u16string_view text) {
    SYSTEMTIME now;
    ::GetSystemTime(&now);
    const std::u16string line =
        FormatLogLine({now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds}, text);

    std::lock_guard<std::mutex> lock(g_logMutex);
    if (!g_logFile) return;
    MachineLockScope locked(g_machineLock.get());
    LARGE_INTEGER zero{};
    if (!::SetFilePointerEx(g_logFile.get(), zero, nullptr, FILE_END)) return;
    DWORD written = 0;
    (void)::WriteFile(g_logFile.get(), line.data(), static_cast<DWORD>(line.size() * sizeof(char16_t)), &written,
                      nullptr);
}

void LogLine(std::u16string_view text) {
    if (LogSwitchOn()) WriteLogLine(text);
}

void CloseLog() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_logFile.reset();
    g_machineLock.reset();
}

}  // namespace tlvr
