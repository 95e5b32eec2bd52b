#include "log.h"

#include "program.h"
#include "report.h"
#include "text.h"
#include "unique_handle.h"
#include "wide.h"

#include <mutex>

namespace tlvr {
namespace {

// Guards the handle and keeps this process's seek and write together.
std::mutex g_logMutex;
UniqueFile g_logFile;

}  // namespace

bool OpenLog() {
    const std::u16string path(kLogFilePath);
    // Append-only access: every write lands at the current end of the file,
    // also when other processes append between our seek and our write.
    UniqueFile file(::CreateFileW(W(path), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr));
    const DWORD openError = ::GetLastError();
    if (!file) {
        const std::u16string text = FormatLine(u"Failed to open the log file:\n%s", {path});
        if (CurrentProgram() == ProgramKind::Agent) {
            Notify(text, 0xF001);
        } else {
            ::SetLastError(openError);
            ReportError(text, 0xF001, 0);
        }
        return false;
    }
    if (openError != ERROR_ALREADY_EXISTS) {
        static const BYTE bom[2] = {0xFF, 0xFE};
        DWORD written = 0;
        (void)::WriteFile(file.get(), bom, sizeof bom, &written, nullptr);
    }
    {
        std::lock_guard<std::mutex> lock(g_logMutex);
        g_logFile = std::move(file);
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
}

}  // namespace tlvr
