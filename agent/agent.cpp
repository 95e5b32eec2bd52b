#include "agent.h"

#include "carry.h"
#include "clipboard.h"
#include "event_names.h"
#include "helpers.h"
#include "job_store.h"
#include "log.h"
#include "messages.h"
#include "object_trust.h"
#include "pickup.h"
#include "program.h"
#include "recovery.h"
#include "report.h"
#include "store_watch.h"
#include "text.h"
#include "unique_handle.h"
#include "wide.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace tlvr {
namespace {

AgentState g_state;

// The most jobs one agent carries at a time. Each carried job holds a thread
// (most of its life waiting for a helper or the client), so a flood of jobs,
// or of event sets, costs a bounded number of threads; jobs beyond this wait
// in their store (where another agent may take a shared one) until a thread
// is free.
constexpr std::size_t kMaxJobThreads = 16;
// A job whose claim somebody holds without carrying it is looked at again,
// first after a second and then less and less often.
constexpr DWORD kHeldRetryFirst = 1000;
constexpr DWORD kHeldRetryMost = 60000;
// How long a job taken from the user's own store without its print event
// (its printer side signalled late, or not at all) excuses a print event that
// then finds no job.
constexpr ULONGLONG kLateEventAllowance = 300000;

// Everyone may wait on the job events and set and reset them; every other
// right stays with the local system account and the administrators.
constexpr char16_t kEventSecurity[] = u"D:P(A;;0x00100002;;;WD)(A;;0x001F0003;;;SY)(A;;0x001F0003;;;BA)";
// Everyone may wait on a kill event; only the account that made it, the local
// system and the administrators may set it.
constexpr char16_t kKillEventSecurity[] =
    u"D:P(A;;0x00100000;;;WD)(A;;0x001F0003;;;SY)(A;;0x001F0003;;;BA)(A;;0x001F0003;;;OW)";
constexpr DWORD kEventAccess = SYNCHRONIZE | EVENT_MODIFY_STATE;

DWORD CurrentSessionNumber() {
    DWORD session = 0;
    if (!::ProcessIdToSessionId(::GetCurrentProcessId(), &session)) session = 0;
    return session;
}

// A named event as the agent found it: made now, found made by a trusted
// account, or found made by somebody else (whom it may not trust).
struct NamedEvent {
    UniqueKernelHandle handle;
    bool existed = false;
    OwnerVerdict owner = OwnerVerdict::Trusted;
    DWORD error = 0;
};

NamedEvent OpenNamedEvent(const std::u16string& name, const char16_t* sddl, DWORD access) {
    NamedEvent event;
    SecurityFromText security;
    if (!MakeSecurity(sddl, security)) {
        event.error = ::GetLastError();
        return event;
    }
    event.handle.reset(::CreateEventExW(security.get(), W(name), CREATE_EVENT_MANUAL_RESET, access | READ_CONTROL));
    if (!event.handle) {
        // One that exists with a list that grants no reading of its owner.
        event.handle.reset(::CreateEventExW(security.get(), W(name), CREATE_EVENT_MANUAL_RESET, access));
        if (!event.handle) {
            event.error = ::GetLastError();
            return event;
        }
        event.existed = true;
        event.owner = OwnerVerdict::Unknown;
        return event;
    }
    event.existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
    if (event.existed) {
        DWORD error = 0;
        event.owner = OwnerOfObject(event.handle.get(), SE_KERNEL_OBJECT, error);
    }
    return event;
}

// The jobs this agent carries, for its end: each gets a line saying its agent
// ended in order, so that its next start does not count the job against
// itself. `lock` guards `records`; each record guards its own writing.
struct CarriedJobs {
    std::mutex lock;
    std::vector<RecordFile*> records;
};

struct Worker {
    ClaimedJob job;
    const AgentIdentity* agent = nullptr;
    CarriedJobs* carried = nullptr;
    HANDLE done = nullptr;
};

DWORD WINAPI WorkerProc(void* parameter) {
    const std::unique_ptr<Worker> worker(static_cast<Worker*>(parameter));
    RecordFile* const record = worker->job.record.get();
    {
        const std::lock_guard<std::mutex> guard(worker->carried->lock);
        worker->carried->records.push_back(record);
    }
    try {
        CarryJob(worker->job, *worker->agent);
    } catch (...) {
        // Out of memory in the middle of a job: its record stays in flight,
        // and the agent's next start takes it up.
    }
    {
        const std::lock_guard<std::mutex> guard(worker->carried->lock);
        auto& records = worker->carried->records;
        records.erase(std::remove(records.begin(), records.end(), record), records.end());
    }
    ::SetEvent(worker->done);
    return 0;
}

// A report made off the main thread, which must never wait for a box. Its
// code's box place was reserved by ReportInBackground (or, in message mode,
// it is only broadcast).
DWORD WINAPI ReportProc(void* parameter) {
    const std::unique_ptr<PendingReport> report(static_cast<PendingReport*>(parameter));
    const BoxPolicy policy = report->reserved ? BoxPolicy::Reserved : BoxPolicy::SkipIfShown;
    try {
        if (report->error) ReportError(report->text, report->code, report->error, nullptr, kReportStyle, policy);
        else Notify(report->text, report->code, nullptr, kReportStyle, policy);
    } catch (...) {
        if (report->reserved) ReleaseBox(report->code);
    }
    return 0;
}

void ReportInBackground(PendingReport report) {
    // A repeat of the report the user is reading, or of one whose thread has
    // not opened its box yet, costs no thread: the place is reserved here,
    // in the main thread, before the report's thread starts.
    if (!MessageModeOn()) {
        if (!ReserveBox(report.code)) {
            LogLine(report.text);
            LogLine(u"(Not shown: a report of the same kind is on the screen.)");
            return;
        }
        report.reserved = true;
    }
    auto owned = std::make_unique<PendingReport>(std::move(report));
    const UniqueKernelHandle thread(::CreateThread(nullptr, 0, ReportProc, owned.get(), 0, nullptr));
    if (thread) {
        (void)owned.release();
        return;
    }
    if (owned->reserved) ReleaseBox(owned->code);
    LogLine(FormatLine(u"%s (not shown: no thread for the report)", {owned->text}));
}

DWORD WINAPI ReportLogFailureProc(void*) {
    ReportLogOpenFailure();
    return 0;
}

// Jobs taken from the user's own store before their print event (without
// it, or several in the pass one set woke), each excusing one print event
// that then finds nothing (a printer side that signals late). Main thread
// only.
class LateEvents {
public:
    void Taken(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) taken_.push_back(::GetTickCount64());
    }
    [[nodiscard]] bool Excuse() {
        const ULONGLONG now = ::GetTickCount64();
        while (!taken_.empty() && now - taken_.front() > kLateEventAllowance) taken_.pop_front();
        if (taken_.empty()) return false;
        taken_.pop_front();
        return true;
    }

private:
    std::deque<ULONGLONG> taken_;
};

// The main thread's wait: the events, the stores' changes, the end of a job
// thread; and the passes that claim jobs. Owned by the main thread alone.
class JobLoop {
public:
    JobLoop(const AgentIdentity& agent, HANDLE printEvent, HANDLE sharedEvent, std::vector<HANDLE> killEvents)
        : agent_(agent),
          print_(printEvent),
          shared_(sharedEvent),
          kills_(std::move(killEvents)),
          workerDone_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

    void Queue(std::vector<ClaimedJob> jobs) {
        for (ClaimedJob& job : jobs) pending_.push_back(std::move(job));
    }

    // Until a kill event; false when the wait itself failed (`error` says why).
    bool Run(DWORD& error) {
        Pass(false);
        for (;;) {
            std::vector<HANDLE> handles = kills_;
            const std::size_t printIndex = Add(handles, print_);
            const std::size_t sharedIndex = Add(handles, shared_);
            const std::size_t watchFirst = handles.size();
            for (HANDLE h : watch_.Events()) handles.push_back(h);
            const std::size_t doneIndex = Add(handles, workerDone_.get());
            const DWORD timeout = RetryTimeout();
            const DWORD result =
                ::WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, timeout);
            if (result == WAIT_FAILED) {
                error = ::GetLastError();
                return false;
            }
            if (result < WAIT_OBJECT_0 + kills_.size()) return true;
            // Everything that is set now is taken in one pass. The wait has
            // reset the auto-reset event that ended it; the others are
            // looked at (and so reset) one by one.
            const std::size_t woke = result == WAIT_TIMEOUT ? kNone : result - WAIT_OBJECT_0;
            const auto set = [&](std::size_t index) {
                return index != kNone && (index == woke || Signalled(handles[index]));
            };
            bool userEvent = false;
            bool wake = result == WAIT_TIMEOUT;
            if (set(printIndex)) {
                LogLine(u"New print job received. Start processing thread.");
                ::ResetEvent(print_);
                userEvent = wake = true;
            }
            if (set(sharedIndex)) {
                LogLine(u"Shared print job received. Start processing thread.");
                ::ResetEvent(shared_);
                wake = true;
            }
            for (std::size_t i = 0; i < watch_.Events().size(); ++i) {
                if (!set(watchFirst + i)) continue;
                watch_.Fired(i);
                wake = true;
            }
            if (set(doneIndex)) {
                Reap();
                wake = wake || !pending_.empty() || roomWasShort_;
            }
            if (wake) Pass(userEvent);
        }
    }

    // Threads still carrying jobs (their handles closed as they end).
    [[nodiscard]] bool ThreadsRunning() {
        Reap();
        return !threads_.empty();
    }

    CarriedJobs& carried() noexcept { return carried_; }

private:
    static constexpr std::size_t kNone = ~std::size_t{0};

    static std::size_t Add(std::vector<HANDLE>& handles, HANDLE h) {
        if (!h) return kNone;
        handles.push_back(h);
        return handles.size() - 1;
    }
    static bool Signalled(HANDLE h) { return ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

    DWORD RetryTimeout() const {
        if (!retryAt_) return INFINITE;
        const ULONGLONG now = ::GetTickCount64();
        return now >= retryAt_ ? 0 : static_cast<DWORD>(retryAt_ - now);
    }

    void Reap() {
        for (std::size_t i = threads_.size(); i-- > 0;) {
            DWORD exitCode = 0;
            if (!::GetExitCodeThread(threads_[i].get(), &exitCode) || exitCode != STILL_ACTIVE)
                threads_.erase(threads_.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }

    bool Start(ClaimedJob job) {
        auto worker = std::make_unique<Worker>();
        worker->job = std::move(job);
        worker->agent = &agent_;
        worker->carried = &carried_;
        worker->done = workerDone_.get();
        UniqueKernelHandle thread(::CreateThread(nullptr, 0, WorkerProc, worker.get(), 0, nullptr));
        if (!thread) {
            // The job stays in flight in its record: the next start takes it up.
            ReportInBackground({u"CreateThread() failed.", 0xF004, ::GetLastError()});
            return false;
        }
        (void)worker.release();
        threads_.push_back(std::move(thread));
        return true;
    }

    void Pass(bool userEvent) {
        Reap();
        while (!pending_.empty() && threads_.size() < kMaxJobThreads) {
            ClaimedJob job = std::move(pending_.front());
            pending_.pop_front();
            if (!Start(std::move(job))) break;
        }
        const std::size_t room = threads_.size() < kMaxJobThreads ? kMaxJobThreads - threads_.size() : 0;
        PassResult pass = RunPickupPass(agent_, room);
        roomWasShort_ = pass.claimed.size() >= room;
        std::size_t taken = 0;
        for (ClaimedJob& job : pass.claimed) {
            if (Start(std::move(job))) ++taken;
        }
        for (PendingReport& report : pass.reports) ReportInBackground(std::move(report));
        if (userEvent && pass.keyError != ERROR_SUCCESS) {
            ReportInBackground({FormatLine(u"Failed to open registry key\nHKLM\\Software\\%s", {kProductWord}), 0xF006,
                                static_cast<unsigned long>(pass.keyError)});
        } else if (userEvent && pass.userEventJobsSeen == 0 && !late_.Excuse()) {
            // The user's print event announced a job that is nowhere.
            ReportInBackground({u"Failed to get print job info.", 0xF005, ERROR_FILE_NOT_FOUND});
        } else if (pass.userEventJobsSeen > 0) {
            // Each job of the user's store comes with one set of the print
            // event. A pass the event woke answers one set; the sets of the
            // other jobs it took may still come, each then finding nothing.
            late_.Taken(userEvent ? pass.userEventJobsSeen - 1 : pass.userEventJobsSeen);
        }
        if (pass.heldByOthers) {
            retryDelay_ = retryDelay_ ? std::min(retryDelay_ * 2, kHeldRetryMost) : kHeldRetryFirst;
            retryAt_ = ::GetTickCount64() + retryDelay_;
        } else {
            retryDelay_ = 0;
            retryAt_ = 0;
        }
        (void)taken;
    }

    const AgentIdentity& agent_;
    HANDLE print_;
    HANDLE shared_;
    std::vector<HANDLE> kills_;
    UniqueKernelHandle workerDone_;
    StoreWatch watch_{agent_};
    std::vector<UniqueKernelHandle> threads_;
    std::deque<ClaimedJob> pending_;
    CarriedJobs carried_;
    LateEvents late_;
    bool roomWasShort_ = false;
    DWORD retryDelay_ = 0;
    ULONGLONG retryAt_ = 0;
};

// The orderly end: each job still carried is noted as released, not as one
// that ended its agent.
void ReleaseCarriedJobs(CarriedJobs& carried, const ProcessStamp& self) {
    const std::lock_guard<std::mutex> guard(carried.lock);
    RecordLine line;
    line.kind = RecordLine::Kind::Released;
    line.agent = self;
    for (RecordFile* record : carried.records) (void)record->Append(line);
}

struct AgentEvents {
    UniqueKernelHandle print;
    UniqueKernelHandle shared;
    std::vector<UniqueKernelHandle> kills;
};

// The user's print event. One made by a trusted account means another agent
// of this user serves this session: this one ends (a beep, as the spec'd
// second copy does). One made by anybody else was made to stand in the way:
// it is reported and not used, and the agent serves its jobs through the
// store's change notices alone.
bool OpenPrintEvent(const std::u16string& name, AgentEvents& events, bool& secondCopy) {
    NamedEvent print = OpenNamedEvent(name, kEventSecurity, kEventAccess);
    if (print.handle && (!print.existed || print.owner == OwnerVerdict::NoOwner)) {
        events.print = std::move(print.handle);
        return true;
    }
    if (print.handle && print.owner == OwnerVerdict::Trusted) {
        secondCopy = true;
        return false;
    }
    ReportInBackground({FormatLine(u"The print event %s was made by another account; this agent does not use it. "
                                   u"Jobs stored for this user are still taken.",
                                   {name}),
                        0xF002, print.error ? print.error : ERROR_ALREADY_EXISTS});
    return true;
}

// The shared printing event: any user's agent may have made it, and anyone
// may set it; it only wakes the agent early, so one that cannot be opened is
// done without.
void OpenSharedEvent(const std::u16string& name, AgentEvents& events) {
    NamedEvent shared = OpenNamedEvent(name, kEventSecurity, kEventAccess);
    if (shared.handle) events.shared = std::move(shared.handle);
    else
        LogLine(
            FormatLine(u"The shared printing event could not be opened (error %d); shared jobs are taken when "
                       u"they are stored.",
                       {static_cast<long long>(shared.error)}));
}

// The machine's kill event ends the agent only when a trusted account made
// it: one another user made could be set by that user. Each agent also makes
// a kill event of its own ("..._killevent_<pid>"), which an installer stops
// it through.
void OpenKillEvents(const std::u16string& name, AgentEvents& events) {
    NamedEvent shared = OpenNamedEvent(name, kKillEventSecurity, SYNCHRONIZE);
    if (shared.handle &&
        (!shared.existed || shared.owner == OwnerVerdict::Trusted || shared.owner == OwnerVerdict::NoOwner))
        events.kills.push_back(std::move(shared.handle));
    else LogLine(FormatLine(u"The kill event %s was made by another account: not used.", {name}));
    const std::u16string own = OwnKillEventName(name, ::GetCurrentProcessId());
    NamedEvent mine = OpenNamedEvent(own, kKillEventSecurity, SYNCHRONIZE);
    if (mine.handle && !mine.existed) events.kills.push_back(std::move(mine.handle));
    else LogLine(FormatLine(u"The kill event %s was made by another account: not used.", {own}));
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
    AgentEvents events;
    bool secondCopy = false;
    (void)OpenPrintEvent(names.print, events, secondCopy);
    if (secondCopy) {
        ::MessageBeep(0xFFFFFFFF);
        return 0;
    }
    OpenSharedEvent(names.shared, events);
    OpenKillEvents(names.kill, events);

    AgentIdentity agent;
    agent.userName = g_state.userName;
    agent.legacyMode = g_state.legacyMode;
    agent.folders = FindRecordFolders();
    agent.self = ThisProcessStamp();
    if (agent.folders.user.empty())
        ReportInBackground(
            {u"The agent cannot keep records of the jobs it takes, so it takes none.", 0xF005, ERROR_PATH_NOT_FOUND});

    if (logFailed) {
        const UniqueKernelHandle reporter(::CreateThread(nullptr, 0, ReportLogFailureProc, nullptr, 0, nullptr));
    }
    std::vector<HANDLE> kills;
    for (const UniqueKernelHandle& kill : events.kills) kills.push_back(kill.get());
    JobLoop loop(agent, events.print.get(), events.shared.get(), std::move(kills));
    // What an agent of this user that ended left in flight goes first.
    loop.Queue(TakeUpLeftJobs(agent));
    LogLine(u"Waiting for events.");
    DWORD error = 0;
    const bool killed = loop.Run(error);
    if (LogSwitchOn()) {
        if (killed) WriteLogLine(u"Suicide.");
        WriteLogLine(u"Agent exits.");
        CloseLog();
    }
    ReleaseCarriedJobs(loop.carried(), agent.self);
    WithdrawClipboardOffers();
    const bool threadsRunning = loop.ThreadsRunning();
    if (!killed) {
        // Reported once every event is closed, so that a box that nobody
        // answers holds up nothing: a new agent can start at once.
        events = AgentEvents();
        ReportError(u"Waiting for the job events failed; the agent ends.", 0xF002,
                    error ? error : ERROR_INVALID_HANDLE);
    }
    // With job threads still running the process ends at once, all of them
    // with it, rather than through an orderly exit that would wait on what
    // they hold: a thread ended in the middle of a system call may hold a
    // lock that whatever runs after it needs. Their jobs stay in flight, and
    // the helpers end with the process through their job objects.
    if (threadsRunning) ::TerminateProcess(::GetCurrentProcess(), 0);
    return 0;
}

}  // namespace tlvr
