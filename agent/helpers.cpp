#include "helpers.h"

#include "delivery_rules.h"
#include "jobfile.h"
#include "log.h"
#include "product.h"
#include "program.h"
#include "report.h"
#include "text.h"
#include "wide.h"

namespace tlvr {
namespace {

constexpr std::size_t kLongCommandLine = 1023;  // preprocessor and converter
constexpr std::size_t kShortCommandLine = 259;  // progress indicator
constexpr DWORD kProgressReadyTimeout = 20000;

// Starts a helper from the agent's directory. A command line over its limit
// is not started and counts as not startable.
bool StartHelper(std::u16string_view helperName, const std::u16string& jobFile, std::size_t maxChars, bool inherit,
                 ProcessHandles& started) {
    std::optional<std::u16string> line = HelperCommandLine(ModuleFilePath(), helperName, jobFile, maxChars);
    if (!line) {
        ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(nullptr, W(line->data()), nullptr, nullptr, inherit ? TRUE : FALSE, NORMAL_PRIORITY_CLASS,
                          nullptr, nullptr, &startup, &info))
        return false;
    started.process.reset(info.hProcess);
    started.thread.reset(info.hThread);
    started.processId = info.dwProcessId;
    return true;
}

}  // namespace

bool RunPreprocessor(const std::u16string& jobFile) {
    ProcessHandles helper;
    if (!StartHelper(u"preprocess.exe", jobFile, kLongCommandLine, false, helper)) return false;
    ::WaitForSingleObject(helper.process.get(), INFINITE);
    helper = {};
    LogLine(u"Preprocessing finished.");
    return true;
}

bool ReadPreprocessingResult(const std::u16string& jobFile) {
    const std::u16string result = ReadJobString(jobFile, u"Document", u"PreprocessingResult", kPreprocessingResultCapacity);
    return !(!result.empty() && EqualsAsciiNoCase(result, u"Cancel"));
}

UniqueKernelHandle StartProgressIndicator(const std::u16string& jobFile) {
    ProcessHandles helper;
    if (!StartHelper(u"progress.exe", jobFile, kShortCommandLine, false, helper)) return {};
    (void)::WaitForInputIdle(helper.process.get(), kProgressReadyTimeout);
    LogLine(u"Progress indicator started.");
    return std::move(helper.process);
}

bool RunConverter(const std::u16string& jobFile) {
    LogLine(u"Starting converter.");
    ProcessHandles converter;
    if (!StartHelper(u"tlvrdisp.exe", jobFile, kLongCommandLine, true, converter)) {
        Notify(u"Cannot find converter executable.", 0xF010);
        ::DeleteFileW(W(jobFile));
        return false;
    }
    ::WaitForSingleObject(converter.process.get(), INFINITE);
    converter = {};
    LogLine(u"Converter finished.");
    return true;
}

void CloseProgressIndicator(UniqueKernelHandle process) {
    const std::u16string windowClass = FormatText(u"%s progress indicator", {kProductWord});
    // By class alone: with two jobs at once this may be the other job's window.
    if (HWND window = ::FindWindowW(W(windowClass), nullptr)) ::PostMessageW(window, WM_CLOSE, 0, 0);
    process.reset();
    LogLine(u"Progress indicator process terminated.");
}

}  // namespace tlvr
