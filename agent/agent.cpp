#include "agent.h"

#include "clipboard.h"
#include "event_names.h"
#include "helpers.h"
#include "handover.h"
#include "inflight.h"
#include "job.h"
#include "log.h"
#include "messages.h"
#include "program.h"
#include "report.h"
#include "sweep_rules.h"
#include "unique_handle.h"
#include "wide.h"

#include <sddl.h>

#include <memory>
#include <vector>

namespace tlvr {
namespace {

AgentState g_state;

// Everyone may wait on, set and reset the events; every other right stays with
// the local system account and the administrators.
constexpr wchar_t kEventSecurity[] = L"D:P(A;;0x00100002;;;WD)(A;;0x001F0003;;;SY)(A;;0x001F0003;;;BA)";
constexpr DWORD kEventAccess = SYNCHRONIZE | EVENT_MODIFY_STATE;

struct EventSecurity {
    UniqueLocal descriptor;
    SECURITY_ATTRIBUTES attributes{};
};

[[nodiscard]] bool BuildEventSecurity(EventSecurity& security) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kEventSecurity, SDDL_REVISION_1, &descriptor, nullptr))
        return false;
    security.descriptor.reset(descriptor);
    security.attributes.nLength = sizeof security.attributes;
    security.attributes.lpSecurityDescriptor = descriptor;
    security.attributes.bInheritHandle = FALSE;
    return true;
}

// Manual-reset, non-signalled; an existing event is opened with just the
// rights the agent needs. `existed` tells whether it was there already.
UniqueKernelHandle CreateJobEvent(SECURITY_ATTRIBUTES* attributes, const std::u16string& name, bool& existed) {
    UniqueKernelHandle event(::CreateEventExW(attributes, W(name), CREATE_EVENT_MANUAL_RESET, kEventAccess));
    existed = event && ::GetLastError() == ERROR_ALREADY_EXISTS;
    return event;
}

DWORD CurrentSessionNumber() {
    DWORD session = 0;
    if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) session = 0;
    return session;
}

// Closes the handles of ended threads.
void ReapThreads(std::vector<UniqueKernelHandle>& threads) {
    for (std::size_t i = threads.size(); i-- > 0;) {
        DWORD exitCode = 0;
        if (!::GetExitCodeThread(threads[i].get(), &exitCode) || exitCode != STILL_ACTIVE)
            threads.erase(threads.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

// False when the thread could not be started (reported).
bool StartThread(std::vector<UniqueKernelHandle>& threads, LPTHREAD_START_ROUTINE entry, void* parameter) {
    UniqueKernelHandle thread(::CreateThread(nullptr, 0, entry, parameter, 0, nullptr));
    if (!thread) {
        ReportError(u"CreateThread() failed.", 0xF004, 0);
        return false;
    }
    try {
        threads.push_back(std::move(thread));
    } catch (...) {
        // Not tracked further; the thread runs on (its handle closes here).
    }
    return true;
}

void StartProcessingThread(std::vector<UniqueKernelHandle>& threads, std::uintptr_t startParameter,
                           LPTHREAD_START_ROUTINE entry = ProcessingThreadProc) {
    (void)StartThread(threads, entry, reinterpret_cast<void*>(startParameter));
}

// Each event is reset before its thread starts: a printer side that stores
// its next job as soon as this thread has taken the last one sets the event
// again, and a reset after the start could swallow that signal. The values
// that thread takes from are no business of the sweep until a whole period
// has passed again.
void DispatchJob(std::vector<UniqueKernelHandle>& threads, HANDLE event, std::uintptr_t startParameter,
                 LeftJobWatch& watch) {
    ::ResetEvent(event);
    ReapThreads(threads);
    StartProcessingThread(threads, startParameter);
    for (const std::u16string& name : JobValueNames(startParameter)) watch.EventCame(name);
}

// How often the agent looks for jobs left in their values without the event
// (a printer side that ended between storing and signalling), and closes the
// handles of processing threads that ended. A job is taken up after two looks
// that found it unchanged, so within two periods: 10 s, well inside the
// minute a printer side waits for the previous job of the value to go, so
// that the job after a lost signal is still stored. A whole period also gives
// a job that was just stored and signalled ample time to be taken by its own
// event's thread, which must never find its value gone. Each look is one
// opening of the key and a read of at most three values.
constexpr DWORD kSweepPeriod = 5000;

void SweepLeftJobs(std::vector<UniqueKernelHandle>& threads, LeftJobWatch& watch) {
    for (const auto& [name, job] : LookAtJobValues()) {
        if (!watch.Look(name, job)) continue;
        auto left = std::make_unique<LeftJob>(LeftJob{name, *job});
        if (StartThread(threads, SweepThreadProc, left.get())) (void)left.release();
    }
}

DWORD WINAPI ReportLogFailureProc(void*) {
    ReportLogOpenFailure();
    return 0;
}

// Waits for the job events until the kill event; false when the wait itself
// failed (`error` then holds why).
bool WaitForJobs(HANDLE (&events)[3], DWORD eventCount, bool logFailed, DWORD& error, bool& threadsEnded) {
    std::vector<UniqueKernelHandle> threads;
    if (logFailed) StartProcessingThread(threads, 0, ReportLogFailureProc);
    // What an agent that ended left behind is taken up beside the new jobs.
    StartProcessingThread(threads, 0, RecoveryThreadProc);
    LeftJobWatch watch;
    const DWORD period = BoundFromEnvironment(L"TALVERIN_TEST_SWEEP_PERIOD", kSweepPeriod);
    ULONGLONG nextLook = ::GetTickCount64() + period;
    bool failed = false;
    for (;;) {
        // A look that is due waits only for the events already set: those are
        // dispatched first, so the look never counts a signalled job as left.
        const ULONGLONG now = ::GetTickCount64();
        const DWORD wait = now >= nextLook ? 0 : static_cast<DWORD>(nextLook - now);
        const DWORD result = ::WaitForMultipleObjects(eventCount, events, FALSE, wait);
        if (result == WAIT_TIMEOUT) {
            if (::GetTickCount64() < nextLook) continue;
            ReapThreads(threads);
            SweepLeftJobs(threads, watch);
            nextLook = ::GetTickCount64() + period;
        } else if (result == WAIT_OBJECT_0) {
            LogLine(u"New print job received. Start processing thread.");
            DispatchJob(threads, events[0], 0, watch);
        } else if (result == WAIT_OBJECT_0 + 1) {
            LogLine(u"Shared print job received. Start processing thread.");
            DispatchJob(threads, events[1], 1, watch);
        } else if (result == WAIT_OBJECT_0 + 2) {
            break;
        } else if (result == WAIT_FAILED) {
            // An event handle is no longer valid: every further wait would
            // fail at once and spin. No job can reach this agent any more, so
            // it ends as after the kill event and says so once it is gone.
            error = ::GetLastError();
            failed = true;
            break;
        }
    }
    if (LogSwitchOn()) {
        if (!failed) WriteLogLine(u"Suicide.");
        WriteLogLine(u"Agent exits.");
        CloseLog();
    }
    // Job threads still running are not ended one by one: a thread ended in
    // the middle of a system call (a message box, the heap) may hold a lock
    // that whatever runs after it needs, and under Wine the process's end then
    // hangs now and then (tests/tools/terminate_probe.cpp). They end with the
    // process instead; the jobs they carry stay in flight for the next start,
    // and their helpers end with the process through the helpers' job objects.
    ReapThreads(threads);
    threadsEnded = !threads.empty();
    WithdrawClipboardOffers();
    return !failed;
}

}  // namespace

const AgentState& GetAgentState() noexcept { return g_state; }

std::u16string ReadUserName() {
    wchar_t buffer[64] = {};
    DWORD size = 64;
    if (!::GetUserNameW(buffer, &size)) return {};
    return U16(buffer);
}

int RunAgent() {
    g_state.legacyMode = QueryLegacyMode();
    SetProgram(ProgramKind::Agent);
    g_state.userName = ReadUserName();
    ReadCommonSettings();
    SetMessageTextLookup(&LookupMessageText);
    // Printing goes on without a log that cannot be opened; the report of it
    // is made beside the jobs, so that a box nobody answers holds up none.
    const bool logFailed = LogSwitchOn() && !OpenLog(false);

    const EventNames names = MakeEventNames(g_state.legacyMode, g_state.userName, CurrentSessionNumber());
    EventSecurity security;
    SECURITY_ATTRIBUTES* attributes = BuildEventSecurity(security) ? &security.attributes : nullptr;

    bool existed = false;
    UniqueKernelHandle printEvent = attributes ? CreateJobEvent(attributes, names.print, existed) : UniqueKernelHandle();
    if (!printEvent) {
        ReportError(u"Failed to create event object [0].", 0xF002, 0);
        return 0;
    }
    if (existed) {
        ::MessageBeep(0xFFFFFFFF);
        return 0;
    }
    UniqueKernelHandle sharedEvent = CreateJobEvent(attributes, names.shared, existed);
    if (!sharedEvent) {
        ReportError(u"Failed to create event object [1].", 0xF003, 0);
        return 0;
    }
    UniqueKernelHandle killEvent = CreateJobEvent(attributes, names.kill, existed);
    if (!killEvent) killEvent.reset(::OpenEventW(SYNCHRONIZE, FALSE, W(names.kill)));

    // The lock of the user's own value is made now, with its rights, and held
    // open while the agent runs, so that nobody else can make it first.
    const UniqueKernelHandle userLock = g_state.legacyMode ? UniqueKernelHandle() : OpenUserHandoverMutex(g_state.userName);
    if (!g_state.legacyMode && !userLock) LogLine(u"The lock of the user's job value could not be made.");

    LogLine(u"Waiting for events.");
    HANDLE events[3] = {printEvent.get(), sharedEvent.get(), killEvent.get()};
    DWORD error = 0;
    bool threadsEnded = false;
    if (!WaitForJobs(events, killEvent ? 3 : 2, logFailed, error, threadsEnded)) {
        // Reported once every event is closed, so that a box that nobody
        // answers holds up nothing: a new agent can start at once.
        printEvent.reset();
        sharedEvent.reset();
        killEvent.reset();
        ReportError(u"Waiting for the job events failed; the agent ends.", 0xF002, error ? error : ERROR_INVALID_HANDLE);
    }
    // With job threads still running the process ends at once, all of them
    // with it, rather than through an orderly exit that would wait on what
    // they hold. The log is closed and their jobs stay in flight.
    if (threadsEnded) ::TerminateProcess(::GetCurrentProcess(), 0);
    return 0;
}

}  // namespace tlvr
