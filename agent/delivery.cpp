#include "delivery.h"

#include "activation.h"
#include "clipboard.h"
#include "delivery_rules.h"
#include "process_start.h"
#include "helpers.h"
#include "inflight.h"
#include "job_trust.h"
#include "jobfile.h"
#include "log.h"
#include "product.h"
#include "program.h"
#include "report.h"
#include "spooler.h"
#include "text.h"
#include "unique_handle.h"
#include "wide.h"

#include <vector>

namespace tlvr {
namespace {

constexpr std::size_t kMaxSettingChars = 259;  // 520 bytes with the terminator
constexpr std::size_t kAnsiBlockSize = 260;
constexpr DWORD kClientIdleTimeout = 20000;
constexpr DWORD kCommandLineIdleTimeout = 10000;
constexpr DWORD kPollInterval = 250;
// How long copy-data mode looks for the window of a client it started, for
// as long as that client runs. A client may show a splash or a login screen
// first, and a login waits for the user: minutes, not seconds. The search
// costs one window lookup every 250 ms, and a client that ends stops it at
// once, so the bound only matters for a client that runs on without ever
// making the window.
constexpr DWORD kWindowSearchLimit = 300000;
// How long a WM_COPYDATA send waits for the client to handle it. A client
// busy with the previous job does not pump messages and looks hung after
// 5 s, yet takes the job once it is done: only a client silent for minutes
// counts as hung. Until then the wait holds this job's thread alone; other
// jobs go on in their own threads.
constexpr DWORD kCopyDataSendLimit = 300000;

constexpr char16_t kReinstallText[] =
    u"The %PRINTER_NAME% printer has not been properly configured. Please re-install the %PRINTER_NAME% software.";

struct DeliverySettings {
    std::u16string clientApplication;
    std::uint32_t transferMode = 0;
    std::u16string windowClass;
    std::u16string windowTitle;
    std::u16string clipboardFormat;
    std::uint32_t messageId = 0;
};

// False when the settings key cannot be opened (already reported).
bool ReadDeliverySettings(DeliverySettings& settings) {
    UniqueKey key;
    const std::u16string path = SettingsKeyPath();
    const LONG result = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, W(path), 0, KEY_READ, key.put());
    if (result == ERROR_FILE_NOT_FOUND) {
        Notify(kReinstallText, 111);
        return false;
    }
    if (result != ERROR_SUCCESS) {
        ReportError(FormatLine(u"Failed to open registry key\nHKLM\\Software\\%s", {kProductWord}), 0xF006,
                    static_cast<DWORD>(result));
        return false;
    }
    (void)QueryString(key.get(), L"Client Application", kMaxSettingChars, settings.clientApplication);
    (void)QueryDword(key.get(), L"Transfer Mode", settings.transferMode);
    (void)QueryString(key.get(), L"Target Window Class", kMaxSettingChars, settings.windowClass);
    (void)QueryString(key.get(), L"Target Window Title", kMaxSettingChars, settings.windowTitle);
    (void)QueryString(key.get(), L"Clipboard Format", kMaxSettingChars, settings.clipboardFormat);
    (void)QueryDword(key.get(), L"Message ID", settings.messageId);
    return true;
}

HWND FindTargetWindow(const DeliverySettings& s) {
    return ::FindWindowW(s.windowClass.empty() ? nullptr : W(s.windowClass),
                         s.windowTitle.empty() ? nullptr : W(s.windowTitle));
}

// Every failed start of the client is followed by a report; the log gets the
// system's error number here, which the report itself does not carry.
bool StartClient(const std::u16string& commandLine, ProcessHandles& client) {
    if (StartProcess(commandLine, false, client)) return true;
    LogStartFailure(commandLine, ::GetLastError());
    return false;
}

// A path as 8-bit text at the start of a 260-byte block. Nothing when the
// path does not fit the block or has characters the code page lacks: a cut
// or altered path would hand the client another file.
std::optional<std::vector<char>> AnsiPathBlock(const std::u16string& path, DWORD& error) {
    std::vector<char> block(kAnsiBlockSize, '\0');
    BOOL usedDefault = FALSE;
    const UINT codePage = CP_THREAD_ACP;
    const bool utf8 = ::GetACP() == CP_UTF8;
    const int n = ::WideCharToMultiByte(codePage, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, W(path),
                                        static_cast<int>(path.size()), block.data(),
                                        static_cast<int>(kAnsiBlockSize - 1), nullptr, utf8 ? nullptr : &usedDefault);
    if (n <= 0 && !path.empty()) {
        error = ::GetLastError() == ERROR_INSUFFICIENT_BUFFER ? ERROR_FILENAME_EXCED_RANGE : ERROR_NO_UNICODE_TRANSLATION;
        return std::nullopt;
    }
    if (usedDefault) {
        error = ERROR_NO_UNICODE_TRANSLATION;
        return std::nullopt;
    }
    return block;
}

// The job path for the modes that hand it over in ANSI. A path the code page
// cannot hold goes in its short form, where the file system has one (short
// names are plain ASCII); otherwise the job is refused here with a report
// that says why.
std::optional<std::vector<char>> AnsiJobPath(const std::u16string& jobFile) {
    DWORD error = 0;
    if (std::optional<std::vector<char>> block = AnsiPathBlock(jobFile, error)) return block;
    const DWORD needed = ::GetShortPathNameW(W(jobFile), nullptr, 0);
    if (needed > 0) {
        std::vector<wchar_t> buffer(needed, L'\0');
        const DWORD n = ::GetShortPathNameW(W(jobFile), buffer.data(), needed);
        if (n > 0 && n < needed) {
            const std::u16string shortForm = U16(buffer.data(), n);
            DWORD shortError = 0;
            if (std::optional<std::vector<char>> block = AnsiPathBlock(shortForm, shortError)) {
                LogLine(FormatLine(u"Job file path handed over in its short form: %s", {shortForm}));
                return block;
            }
        }
    }
    ReportError(FormatLine(u"Target application is inaccessible: the job file's path cannot be handed over in the "
                           u"ANSI code page, and it has no short form that could:\n%s",
                           {jobFile}),
                0xF007, error);
    return std::nullopt;
}

// Runs the helpers. False when the job ends here: cancelled by the
// preprocessor (nothing more happens), or the converter could not be started
// (its report made and the job file gone): then nothing is delivered, and the
// progress indicator and the closing steps are done here.
bool RunHelpers(const std::u16string& jobFile, UniqueKernelHandle& progress) {
    if (JobAlreadyConverted()) return true;  // taken up after its agent ended
    (void)RunPreprocessor(jobFile);
    if (!ReadPreprocessingResult(jobFile)) return false;
    progress = StartProgressIndicator(jobFile);
    if (!RunConverter(jobFile)) {
        if (progress) CloseProgressIndicator(std::move(progress));
        CleanUpPrintedJobs();
        return false;
    }
    MarkJobStage(JobStage::Converted);
    return true;
}

// The window of a client that was just started: looked for while the client
// runs, whether or not it has become ready for input (a splash screen makes it
// ready long before the window exists), up to the search limit. When the
// client ends, one last look (it may have made the window just before) and
// the search stops.
HWND AwaitClientWindow(const DeliverySettings& s, HANDLE clientProcess) {
    const DWORD limit = BoundFromEnvironment(L"TALVERIN_TEST_SEARCH_LIMIT", kWindowSearchLimit);
    const ULONGLONG start = ::GetTickCount64();
    for (;;) {
        if (HWND target = FindTargetWindow(s)) return target;
        if (::GetTickCount64() - start >= limit) return nullptr;
        if (::WaitForSingleObject(clientProcess, kPollInterval) != WAIT_TIMEOUT) return FindTargetWindow(s);
    }
}

// The target window; when there is none, the client is started and looked
// for again: in copy-data mode while it runs, in clipboard mode once, when it
// is ready for input.
HWND FindOrStartTarget(const DeliverySettings& s, ProcessHandles& client, bool poll) {
    HWND target = FindTargetWindow(s);
    if (target || !StartClient(ClientCommandLine(s.clientApplication), client)) return target;
    if (poll) return AwaitClientWindow(s, client.process.get());
    if (WaitForInputReady(client.process.get(), client.processId, kClientIdleTimeout) != 0) return nullptr;
    return FindTargetWindow(s);
}

// Sends the job; true once the client has handled it. The send waits through
// a busy client (no "abort if hung": a client that has not pumped messages
// for 5 s is most often still working on the previous job) up to the send
// limit. The data may be on this stack: the system copies a WM_COPYDATA's
// block into the client before the send can return, timed out or not.
bool SendJobPath(HWND target, std::uint32_t messageId, const std::vector<char>& block) {
    COPYDATASTRUCT data{};
    data.dwData = static_cast<ULONG_PTR>(static_cast<LONG_PTR>(static_cast<std::int32_t>(messageId)));
    data.cbData = static_cast<DWORD>(block.size());
    data.lpData = const_cast<char*>(block.data());
    const DWORD limit = BoundFromEnvironment(L"TALVERIN_TEST_SEND_LIMIT", kCopyDataSendLimit);
    DWORD_PTR answer = 0;
    if (::SendMessageTimeoutW(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_NORMAL, limit, &answer))
        return true;
    const DWORD error = ::GetLastError();
    LogLine(FormatLine(u"WM_COPYDATA not handled by the client (error %d).", {static_cast<long long>(error)}));
    return false;
}

void CopyDataMode(const std::u16string& jobFile, const DeliverySettings& s, ProcessHandles& client) {
    UniqueKernelHandle progress;
    if (!RunHelpers(jobFile, progress)) return;
    const HWND target = FindOrStartTarget(s, client, true);
    if (progress) CloseProgressIndicator(std::move(progress));
    const std::optional<std::vector<char>> block = AnsiJobPath(jobFile);  // reports a refusal itself
    LogLine(u"Sending WM_COPYDATA.");
    if (block && target) {
        MarkJobStage(JobStage::HandingOver);
        if (SendJobPath(target, s.messageId, *block)) (void)ActivateWindow(target);
        else Notify(u"Target application is inaccessible.", 0xF007);
    } else if (block) {
        Notify(u"Target application is inaccessible.", 0xF007);
    }
    CleanUpPrintedJobs();
}

void ClipboardMode(const std::u16string& jobFile, const DeliverySettings& s, ProcessHandles& client) {
    const UINT message = ClipboardMessageId(s.messageId);
    UniqueKernelHandle progress;
    if (!RunHelpers(jobFile, progress)) return;
    const HWND target = FindOrStartTarget(s, client, false);
    if (progress) CloseProgressIndicator(std::move(progress));

    const std::optional<std::vector<char>> path = AnsiJobPath(jobFile);
    if (!path) {
        CleanUpPrintedJobs();
        return;
    }
    // The clipboard is touched only when there is a window to tell, and it is
    // closed again before any report.
    if (!target) {
        Notify(u"Target application is inaccessible.", 0xF007);
        DiscardJobAndPages(jobFile);
        CleanUpPrintedJobs();
        return;
    }
    const UINT format = ::RegisterClipboardFormatW(W(s.clipboardFormat));
    MarkJobStage(JobStage::HandingOver);
    switch (HandOverOnClipboard(format, *path, target, message)) {
    case ClipboardHandOver::Delivered:
        break;
    case ClipboardHandOver::NotOpened:
        Notify(u"Failed to open clipboard.", 0xF009);
        break;
    case ClipboardHandOver::Refused:
        Notify(u"Failed to set clipboard data.", 0xF008);
        DiscardJobAndPages(jobFile);
        break;
    }
    CleanUpPrintedJobs();
}

void CommandLineMode(const std::u16string& jobFile, const DeliverySettings& s, ProcessHandles& client) {
    UniqueKernelHandle progress;
    if (!RunHelpers(jobFile, progress)) return;
    if (progress) CloseProgressIndicator(std::move(progress));
    const std::u16string commandLine = ClientCommandLine(s.clientApplication) + u" " + jobFile;
    LogLine(u"Run client application.");
    MarkJobStage(JobStage::HandingOver);
    if (!StartClient(commandLine, client)) {
        Notify(u"The %PRINTER_NAME% printer has not been properly configured. The external dispatcher could not be run. "
               u"Please contact support.",
               113);
        DiscardJobFile(jobFile);
    } else if (WaitForInputReady(client.process.get(), client.processId, kCommandLineIdleTimeout) == 0) {
        ::EnumWindows(ActivateFirstWindowOfProcess, static_cast<LPARAM>(client.processId));
    }
    CleanUpPrintedJobs();
}

}  // namespace

// Test runs shorten a bound through the environment of the agent they start.
DWORD BoundFromEnvironment(const wchar_t* name, DWORD bound) {
    wchar_t text[16] = {};
    const DWORD n = ::GetEnvironmentVariableW(name, text, 16);
    if (n == 0 || n >= 16) return bound;
    const std::optional<std::uint32_t> value = ParseMilliseconds(U16(text, n));
    return value ? *value : bound;
}

void DeliverJob(const std::u16string& jobFile) {
    DWORD error = 0;
    if (!JobFileOwnerTrusted(jobFile, error)) {
        LogLine(u"Job description file not made for this user: job refused.");
        ReportError(u"Failed to get print job info.", 0xF005, error);
        return;
    }
    DeliverySettings settings;
    if (!ReadDeliverySettings(settings)) return;
    if (settings.clientApplication.empty()) {
        Notify(u"The %PRINTER_NAME% printer has not been properly configured. A required file could not be located. "
               u"Please contact support.",
               112);
        DiscardJobFile(jobFile);
        return;
    }
    const bool windowMode = settings.transferMode == 1 || settings.transferMode == 2;
    if (windowMode && settings.windowClass.empty() && settings.windowTitle.empty()) {
        Notify(kReinstallText, 111);
        DiscardJobFile(jobFile);
        return;
    }
    // The client's handles are held until the job's last step.
    ProcessHandles client;
    if (settings.transferMode == 1) CopyDataMode(jobFile, settings, client);
    else if (settings.transferMode == 2) ClipboardMode(jobFile, settings, client);
    else CommandLineMode(jobFile, settings, client);
}

}  // namespace tlvr
