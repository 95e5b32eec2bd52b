#include "helpers.h"

#include "delivery_rules.h"
#include "job_journal.h"
#include "job_trust.h"
#include "log.h"
#include "process_start.h"
#include "product.h"
#include "program.h"
#include "report.h"
#include "text.h"
#include "wide.h"

#include <cwchar>
#include <utility>

namespace tlvr {
namespace {

constexpr std::size_t kLongCommandLine = 1023;  // preprocessor and converter
constexpr std::size_t kShortCommandLine = 259;  // progress indicator
constexpr DWORD kProgressReadyTimeout = 20000;
// When the job is done: how long the indicator may take to show its window
// (it has had its 20 s to get ready and the whole conversion besides), and
// how long to end once asked to close or once terminated.
constexpr DWORD kProgressWindowWait = 5000;
constexpr DWORD kProgressExitWait = 5000;
constexpr DWORD kProgressPollInterval = 50;

// Starts a helper from the agent's directory. A command line over its limit
// is not started and counts as not startable.
// The helper is made suspended and noted in the job's journal before it is
// put into its job object and let run: an agent that ends at any moment
// leaves no helper that its next start does not know of.
bool StartHelper(std::u16string_view helperName, const std::u16string& jobFile, std::size_t maxChars, bool inherit,
                 ProcessHandles& started, HANDLE job, JobJournal* journal) {
    std::optional<std::u16string> line = HelperCommandLine(ModuleFilePath(), helperName, jobFile, maxChars);
    if (!line) {
        ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    const auto note = [journal](HANDLE process) {
        if (journal) journal->Helper(process);
    };
    return StartProcess(std::move(*line), inherit, started, RealProcessStart(), job, note);
}

// A helper the processing thread waits for, in a job object of its own: the
// job ends the helper and all it started when the agent ends, or when the
// helper runs past its bound. Once the helper has ended by itself, what it
// started and left running (a viewer, say) is let go: the job is there to
// end helpers that hang or outlive the agent, not programs started on purpose.
struct WaitedHelper {
    UniqueKernelHandle job = MakeHelperJob();
    ProcessHandles handles;
    WaitedHelper() = default;
    WaitedHelper(const WaitedHelper&) = delete;
    WaitedHelper& operator=(const WaitedHelper&) = delete;
    ~WaitedHelper() {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION none{};
        if (job) (void)::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &none, sizeof none);
    }
};

// Ends a helper that ran past its bound, with whatever it started, and waits
// (briefly) until it is gone, so that its hold on the job's files is let go
// before anything else happens.
void EndHelper(WaitedHelper& helper) {
    if (!helper.job || !::TerminateJobObject(helper.job.get(), ERROR_TIMEOUT))
        ::TerminateProcess(helper.handles.process.get(), ERROR_TIMEOUT);
    (void)::WaitForSingleObject(helper.handles.process.get(), 10000);
    helper.handles = {};
}

constexpr DWORD kReadyPollInterval = 20;
constexpr UINT kReadyAnswerTimeout = 100;

struct ReadyWindowSearch {
    DWORD processId;
    bool ready;
};

BOOL CALLBACK FindReadyWindow(HWND window, LPARAM context) {
    auto* search = reinterpret_cast<ReadyWindowSearch*>(context);
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    if (owner != search->processId) return TRUE;
    DWORD_PTR answer = 0;
    search->ready =
        ::SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, kReadyAnswerTimeout, &answer) != 0;
    return search->ready ? FALSE : TRUE;
}

}  // namespace

DWORD WaitForInputReady(HANDLE process, DWORD processId, DWORD timeoutMs) {
    // Not WaitForInputIdle: under Wine every call of it leaves an event handle
    // open in the caller, two per job in an agent that must run for weeks. A
    // top-level window whose thread answers a sent message is what every
    // caller here waits for anyway.
    const ULONGLONG start = ::GetTickCount64();
    for (;;) {
        ReadyWindowSearch search{processId, false};
        ::EnumWindows(FindReadyWindow, reinterpret_cast<LPARAM>(&search));
        if (search.ready) return 0;
        const ULONGLONG elapsed = ::GetTickCount64() - start;
        if (elapsed >= timeoutMs) return WAIT_TIMEOUT;
        const DWORD left = static_cast<DWORD>(timeoutMs - elapsed);
        // A process that ended will never be ready.
        if (::WaitForSingleObject(process, left < kReadyPollInterval ? left : kReadyPollInterval) != WAIT_TIMEOUT)
            return WAIT_FAILED;
    }
}

DWORD BoundFromEnvironment(const wchar_t* name, DWORD bound) {
    wchar_t text[16] = {};
    const DWORD n = ::GetEnvironmentVariableW(name, text, 16);
    if (n == 0 || n >= 16) return bound;
    const std::optional<std::uint32_t> value = ParseMilliseconds(U16(text, n));
    return value ? *value : bound;
}

bool RunPreprocessor(const std::u16string& jobFile, const JobFacts& facts, JobJournal* journal) {
    const DWORD limit =
        BoundFromEnvironment(L"TALVERIN_TEST_PREPROCESS_LIMIT", PreprocessorTimeLimitMs(facts.pageCount));
    WaitedHelper helper;
    if (!StartHelper(u"preprocess.exe", jobFile, kLongCommandLine, false, helper.handles, helper.job.get(), journal))
        return false;
    if (::WaitForSingleObject(helper.handles.process.get(), limit) == WAIT_TIMEOUT) {
        // A preprocessor this far past its bound is stuck. It is ended and
        // the job goes on as after one that did not cancel, as when there
        // is none: the preprocessor is optional, and the user printed the
        // job to get it. A "Cancel" it wrote before it stuck still counts.
        EndHelper(helper);
        ReportError(u"Preprocessor did not finish in time and was ended.", 0xF010, ERROR_TIMEOUT);
        return true;
    }
    helper.handles = {};
    LogLine(u"Preprocessing finished.");
    return true;
}

UniqueKernelHandle StartProgressIndicator(const std::u16string& jobFile, JobJournal* journal) {
    ProcessHandles helper;
    if (!StartHelper(u"progress.exe", jobFile, kShortCommandLine, false, helper, AgentLifeJob(), journal)) return {};
    (void)WaitForInputReady(helper.process.get(), helper.processId, kProgressReadyTimeout);
    LogLine(u"Progress indicator started.");
    return std::move(helper.process);
}

bool RunConverter(const std::u16string& jobFile, const JobFacts& facts, JobJournal* journal) {
    return RunConverterWithin(jobFile, facts, ConverterTimeLimitMs(facts.pageCount), journal);
}

bool RunConverterWithin(const std::u16string& jobFile, const JobFacts& facts, std::uint32_t limitMs,
                        JobJournal* journal) {
    LogLine(u"Starting converter.");
    WaitedHelper converter;
    if (!StartHelper(u"tlvrdisp.exe", jobFile, kLongCommandLine, true, converter.handles, converter.job.get(),
                     journal)) {
        LogStartFailure(u"tlvrdisp.exe", ::GetLastError());
        Notify(u"Cannot find converter executable.", 0xF010);
        DiscardJobFile(jobFile, facts);
        return false;
    }
    if (::WaitForSingleObject(converter.handles.process.get(), limitMs) == WAIT_TIMEOUT) {
        // A converter this far past any real job is stuck: it is ended and
        // reported, and the job is not handed over. Its job file and pages
        // stay, so that the job can be converted again.
        EndHelper(converter);
        ReportError(u"Converter did not finish in time and was ended.", 0xF010, ERROR_TIMEOUT);
        return false;
    }
    DWORD exitCode = 0;
    if (!::GetExitCodeProcess(converter.handles.process.get(), &exitCode)) exitCode = 0;
    converter.handles = {};
    LogLine(u"Converter finished.");
    if (!IsConverterCompletion(exitCode)) {
        // 0 and 1 are the converter's own ends, after its own reports. Any
        // other code is a crash or someone ending it: what it wrote may be
        // cut short, so the job is not handed over as if it were whole.
        LogLine(FormatLine(u"Converter ended with exit code %s.", {HexNumberText(exitCode)}));
        ReportError(u"Converter ended unexpectedly; the job was not converted.", 0xF010, ERROR_PROCESS_ABORTED);
        return false;
    }
    return true;
}

namespace {

struct WindowOfProcess {
    const wchar_t* windowClass;
    DWORD processId;
    HWND found;
};

BOOL CALLBACK FindWindowOfProcess(HWND window, LPARAM context) {
    auto* search = reinterpret_cast<WindowOfProcess*>(context);
    DWORD owner = 0;
    ::GetWindowThreadProcessId(window, &owner);
    wchar_t name[64] = {};
    if (owner == search->processId && ::GetClassNameW(window, name, 64) && wcscmp(name, search->windowClass) == 0) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

// The job's own indicator window, waited for while its process runs, up to
// `limit` ms: an indicator that was slow to start may have no window yet
// when a short job is already converted.
HWND AwaitOwnIndicatorWindow(HANDLE process, DWORD limit) {
    const std::u16string windowClass = FormatText(u"%s progress indicator", {kProductWord});
    WindowOfProcess own{W(windowClass), ::GetProcessId(process), nullptr};
    if (own.processId == 0) return nullptr;
    const ULONGLONG start = ::GetTickCount64();
    for (;;) {
        ::EnumWindows(FindWindowOfProcess, reinterpret_cast<LPARAM>(&own));
        if (own.found || ::GetTickCount64() - start >= limit) return own.found;
        if (::WaitForSingleObject(process, kProgressPollInterval) != WAIT_TIMEOUT) return nullptr;
    }
}

}  // namespace

void CloseProgressIndicator(UniqueKernelHandle process) {
    // Only this job's indicator is closed: another job's window of the same
    // class is none of this job's business. One that shows no window in time,
    // or does not end when asked, is ended, so that none stays behind.
    const HWND window = AwaitOwnIndicatorWindow(process.get(), kProgressWindowWait);
    if (window) ::PostMessageW(window, WM_CLOSE, 0, 0);
    bool ended = ::WaitForSingleObject(process.get(), window ? kProgressExitWait : 0) == WAIT_OBJECT_0;
    if (!ended && ::TerminateProcess(process.get(), 1))
        ended = ::WaitForSingleObject(process.get(), kProgressExitWait) == WAIT_OBJECT_0;
    process.reset();
    if (ended) LogLine(u"Progress indicator process terminated.");
    else LogLine(u"Progress indicator process could not be ended.");
}

}  // namespace tlvr
