#include "delivery.h"

#include "activation.h"
#include "clipboard.h"
#include "delivery_rules.h"
#include "process_start.h"
#include "helpers.h"
#include "job_journal.h"
#include "job_trust.h"
#include "known_folders.h"
#include "log.h"
#include "product.h"
#include "program.h"
#include "report.h"
#include "spooler.h"
#include "text.h"
#include "unique_handle.h"
#include "wide.h"

#include <shlobj.h>

#include <vector>

namespace tlvr {
namespace {

constexpr std::size_t kMaxSettingChars = 259;  // 520 bytes with the terminator
constexpr std::size_t kAnsiBlockSize = 260;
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
        error =
            ::GetLastError() == ERROR_INSUFFICIENT_BUFFER ? ERROR_FILENAME_EXCED_RANGE : ERROR_NO_UNICODE_TRANSLATION;
        return std::nullopt;
    }
    if (usedDefault) {
        error = ERROR_NO_UNICODE_TRANSLATION;
        return std::nullopt;
    }
    return block;
}

// The short form of a path as an ANSI block, where the file system has one
// (short names are plain ASCII). Test runs under Wine, which makes a short
// name for every file, stand for a volume without them through the
// environment.
std::optional<std::vector<char>> ShortPathBlock(const std::u16string& path, std::u16string& shortForm) {
    wchar_t off[4] = {};
    if (::GetEnvironmentVariableW(L"TALVERIN_TEST_NO_SHORT_NAMES", off, 4) > 0) return std::nullopt;
    const DWORD needed = ::GetShortPathNameW(W(path), nullptr, 0);
    if (needed == 0) return std::nullopt;
    std::vector<wchar_t> buffer(needed, L'\0');
    const DWORD n = ::GetShortPathNameW(W(path), buffer.data(), needed);
    if (n == 0 || n >= needed) return std::nullopt;
    shortForm = U16(buffer.data(), n);
    DWORD error = 0;
    return AnsiPathBlock(shortForm, error);
}

// The folder for copies of job files whose own path cannot be handed over:
// the user's local application data, which only the user (and the system and
// the administrators) may write, as a printer side's job folder for this user.
std::optional<std::u16string> JobCopyFolder() {
    std::u16string folder = KnownFolder(CSIDL_LOCAL_APPDATA);
    if (folder.empty()) return std::nullopt;
    for (const char16_t* part : {u"\\TALVERIN", u"\\Jobs"}) {
        folder += part;
        if (!::CreateDirectoryW(W(folder), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) return std::nullopt;
    }
    return folder;
}

// The job path as the modes that hand it over in ANSI carry it.
struct AnsiJob {
    std::vector<char> block;
    std::u16string copy;  // a copy of the job file handed over in its place, or empty
};

// A copy of the job file in the copy folder, under an ASCII name, when the
// folder's path (or its short form) fits the code page. The job file lists
// its pages and text files by their full paths, so the copy finds the same
// files; the copy is the job from here on, and the original goes once the
// client has it (EndCopy).
std::optional<AnsiJob> CopyJobFile(const std::u16string& jobFile) {
    const std::optional<std::u16string> folder = JobCopyFolder();
    if (!folder) return std::nullopt;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::u16string copy =
            *folder + FormatText(u"\\job %d-%d-%d.ini",
                                 {static_cast<long long>(::GetCurrentProcessId()),
                                  static_cast<long long>(::GetCurrentThreadId()), static_cast<long long>(attempt)});
        if (!::CopyFileW(W(jobFile), W(copy), TRUE)) {
            if (::GetLastError() == ERROR_FILE_EXISTS || ::GetLastError() == ERROR_ALREADY_EXISTS) continue;
            return std::nullopt;
        }
        DWORD error = 0;
        std::optional<std::vector<char>> block = AnsiPathBlock(copy, error);
        std::u16string shortForm;
        if (!block) block = ShortPathBlock(copy, shortForm);
        if (!block) {
            ::DeleteFileW(W(copy));
            return std::nullopt;
        }
        LogLine(FormatLine(u"Job file handed over as a copy: %s", {copy}));
        return AnsiJob{std::move(*block), copy};
    }
    return std::nullopt;
}

// The job path for the modes that hand it over in ANSI. A path the code page
// cannot hold goes in its short form, where the file system has one, else as
// a copy of the job file in a folder whose path it can hold; otherwise the
// job is refused here with a report that says why.
std::optional<AnsiJob> AnsiJobPath(const std::u16string& jobFile) {
    DWORD error = 0;
    if (std::optional<std::vector<char>> block = AnsiPathBlock(jobFile, error)) return AnsiJob{std::move(*block), {}};
    std::u16string shortForm;
    if (std::optional<std::vector<char>> block = ShortPathBlock(jobFile, shortForm)) {
        LogLine(FormatLine(u"Job file path handed over in its short form: %s", {shortForm}));
        return AnsiJob{std::move(*block), {}};
    }
    if (error == ERROR_NO_UNICODE_TRANSLATION)
        if (std::optional<AnsiJob> copy = CopyJobFile(jobFile)) return copy;
    ReportError(FormatLine(u"Target application is inaccessible: the job file's path cannot be handed over in the "
                           u"ANSI code page, and it has no short form that could:\n%s",
                           {jobFile}),
                0xF007, error);
    return std::nullopt;
}

// After the hand-over of a copy: the client has the copy, and the original
// goes; or it has not, and the copy goes.
void EndCopy(const AnsiJob& job, const std::u16string& jobFile, bool delivered) {
    if (job.copy.empty()) return;
    ::DeleteFileW(W(delivered ? jobFile : job.copy));
}

enum class HelperRun {
    Go,         // the job has its text
    Cancelled,  // the preprocessor cancelled it: nothing more happens to it
    Failed,     // the converter did not make its text (reported)
};

// Runs the helpers, unless the job was taken up with its text made. Each
// helper that ran may have rewritten the job file: its facts are read again
// after it.
HelperRun RunHelpers(JobJournal& journal, JobFacts& facts, UniqueKernelHandle& progress) {
    if (journal.convertedBefore()) return HelperRun::Go;
    const std::u16string& jobFile = journal.jobFile();
    if (RunPreprocessor(jobFile, facts, &journal)) facts = ReadJobFacts(jobFile);
    if (facts.cancelled) return HelperRun::Cancelled;
    progress = StartProgressIndicator(jobFile, &journal);
    if (!RunConverter(jobFile, facts, &journal)) {
        if (progress) CloseProgressIndicator(std::move(progress));
        return HelperRun::Failed;
    }
    facts = ReadJobFacts(jobFile);
    journal.Stage(JobStage::Converted);
    return HelperRun::Go;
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

// The target window; when there is none, the client is started and its
// window looked for while it runs (both window modes: a client that shows a
// splash or a login window first is ready for input long before its target
// window exists).
HWND FindOrStartTarget(const DeliverySettings& s, ProcessHandles& client) {
    HWND target = FindTargetWindow(s);
    if (target || !StartClient(ClientCommandLine(s.clientApplication), client)) return target;
    return AwaitClientWindow(s, client.process.get());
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

JobEnd CopyDataMode(JobJournal& journal, JobFacts& facts, const DeliverySettings& s, ProcessHandles& client) {
    UniqueKernelHandle progress;
    switch (RunHelpers(journal, facts, progress)) {
    case HelperRun::Go:
        break;
    case HelperRun::Cancelled:
        return JobEnd::Cancelled;
    case HelperRun::Failed:
        return JobEnd::Reported;
    }
    const std::u16string& jobFile = journal.jobFile();
    const HWND target = FindOrStartTarget(s, client);
    if (progress) CloseProgressIndicator(std::move(progress));
    const std::optional<AnsiJob> path = AnsiJobPath(jobFile);  // reports a refusal itself
    LogLine(u"Sending WM_COPYDATA.");
    if (!path) return JobEnd::Reported;
    if (target) journal.Stage(JobStage::HandingOver);
    const bool delivered = target && SendJobPath(target, s.messageId, path->block);
    // Once the send has returned the client has the job: that is on the
    // disk before anything else happens, so that an agent ending now does
    // not report a job its client has.
    if (delivered) journal.End(JobEnd::Delivered);
    EndCopy(*path, jobFile, delivered);
    if (!delivered) {
        Notify(u"Target application is inaccessible.", 0xF007);
        return JobEnd::Reported;
    }
    (void)ActivateWindow(target);
    return JobEnd::Delivered;
}

JobEnd ClipboardMode(JobJournal& journal, JobFacts& facts, const DeliverySettings& s, ProcessHandles& client) {
    const UINT message = ClipboardMessageId(s.messageId);
    UniqueKernelHandle progress;
    switch (RunHelpers(journal, facts, progress)) {
    case HelperRun::Go:
        break;
    case HelperRun::Cancelled:
        return JobEnd::Cancelled;
    case HelperRun::Failed:
        return JobEnd::Reported;
    }
    const std::u16string& jobFile = journal.jobFile();
    const HWND target = FindOrStartTarget(s, client);
    if (progress) CloseProgressIndicator(std::move(progress));

    const std::optional<AnsiJob> path = AnsiJobPath(jobFile);
    if (!path) return JobEnd::Reported;
    // The clipboard is touched only when there is a window to tell, and it is
    // closed again before any report.
    if (!target) {
        Notify(u"Target application is inaccessible.", 0xF007);
        DiscardJobAndPages(jobFile, facts);
        EndCopy(*path, jobFile, false);
        return JobEnd::Reported;
    }
    const UINT format = ::RegisterClipboardFormatW(W(s.clipboardFormat));
    journal.Stage(JobStage::HandingOver);
    const ClipboardHandOver handOver = HandOverOnClipboard(format, path->block, target, message);
    const bool delivered = handOver == ClipboardHandOver::Delivered;
    if (delivered) journal.End(JobEnd::Delivered);
    EndCopy(*path, jobFile, delivered);
    switch (handOver) {
    case ClipboardHandOver::Delivered:
        return JobEnd::Delivered;
    case ClipboardHandOver::NotOpened:
        Notify(u"Failed to open clipboard.", 0xF009);
        break;
    case ClipboardHandOver::Refused:
        Notify(u"Failed to set clipboard data.", 0xF008);
        DiscardJobAndPages(jobFile, facts);
        break;
    case ClipboardHandOver::NotRead:
        // Offered, but the client ended, lost its window or never read it:
        // a delivery that failed, as when there is no window.
        Notify(u"Target application is inaccessible.", 0xF007);
        DiscardJobAndPages(jobFile, facts);
        break;
    }
    return JobEnd::Reported;
}

JobEnd CommandLineMode(JobJournal& journal, JobFacts& facts, const DeliverySettings& s, ProcessHandles& client) {
    UniqueKernelHandle progress;
    switch (RunHelpers(journal, facts, progress)) {
    case HelperRun::Go:
        break;
    case HelperRun::Cancelled:
        return JobEnd::Cancelled;
    case HelperRun::Failed:
        return JobEnd::Reported;
    }
    const std::u16string& jobFile = journal.jobFile();
    if (progress) CloseProgressIndicator(std::move(progress));
    const std::u16string commandLine = ClientCommandLine(s.clientApplication) + u" " + jobFile;
    LogLine(u"Run client application.");
    journal.Stage(JobStage::HandingOver);
    if (!StartClient(commandLine, client)) {
        Notify(
            u"The %PRINTER_NAME% printer has not been properly configured. The external dispatcher could not be run. "
            u"Please contact support.",
            113);
        DiscardJobFile(jobFile, facts);
        return JobEnd::Reported;
    }
    const DWORD ready = WaitForInputReady(client.process.get(), client.processId, kCommandLineIdleTimeout);
    DWORD exitCode = 0;
    if (ready == WAIT_FAILED && ::GetExitCodeProcess(client.process.get(), &exitCode) && IsAbnormalEnd(exitCode)) {
        // The client crashed (or was ended) before it was ever ready, so it
        // cannot have taken the job. Its files stay, as after any failed
        // delivery to a window, so that the job can be given to it again.
        LogLine(
            FormatLine(u"Client application ended with exit code %s before it was ready.", {HexNumberText(exitCode)}));
        Notify(u"Target application is inaccessible.", 0xF007);
        return JobEnd::Reported;
    }
    journal.End(JobEnd::Delivered);
    if (ready == 0) ::EnumWindows(ActivateFirstWindowOfProcess, static_cast<LPARAM>(client.processId));
    return JobEnd::Delivered;
}

}  // namespace

JobEnd DeliverJob(JobJournal& journal, JobFacts& facts) {
    const std::u16string& jobFile = journal.jobFile();
    DeliverySettings settings;
    if (!ReadDeliverySettings(settings)) return JobEnd::Reported;
    if (settings.clientApplication.empty()) {
        Notify(
            u"The %PRINTER_NAME% printer has not been properly configured. A required file could not be located. "
            u"Please contact support.",
            112);
        DiscardJobFile(jobFile, facts);
        return JobEnd::Reported;
    }
    const bool windowMode = settings.transferMode == 1 || settings.transferMode == 2;
    if (windowMode && settings.windowClass.empty() && settings.windowTitle.empty()) {
        Notify(kReinstallText, 111);
        DiscardJobFile(jobFile, facts);
        return JobEnd::Reported;
    }
    // The client's handles are held until the job's last step.
    ProcessHandles client;
    JobEnd end = JobEnd::Reported;
    if (settings.transferMode == 1) end = CopyDataMode(journal, facts, settings, client);
    else if (settings.transferMode == 2) end = ClipboardMode(journal, facts, settings, client);
    else end = CommandLineMode(journal, facts, settings, client);
    // The closing steps, once the helpers have run: a job the preprocessor
    // cancelled is left exactly as it is.
    if (end != JobEnd::Cancelled) CleanUpPrintedJobs();
    return end;
}

}  // namespace tlvr
