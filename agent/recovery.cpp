#include "recovery.h"

#include "log.h"
#include "program.h"
#include "text.h"
#include "wide.h"

#include <tlhelp32.h>

#include <algorithm>

namespace tlvr {
namespace {

// An ended job's record is kept while its path still names the file it
// carried, so that a second store of that path is known; never longer than
// this (100 ns units: 30 days).
constexpr std::uint64_t kEndedRecordLife = 30ull * 24 * 3600 * 10000000;

std::uint64_t FileTimeValue(const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

std::uint64_t Now() {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    return FileTimeValue(now);
}

std::uint64_t LastWriteOf(const std::u16string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    return ::GetFileAttributesExW(W(path), GetFileExInfoStandard, &data) ? FileTimeValue(data.ftLastWriteTime) : 0;
}

bool SameFileName(const std::u16string& path, std::u16string_view fileName) {
    const std::size_t slash = path.find_last_of(u"\\/");
    const std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
    const std::u16string wanted(fileName);
    return ::CompareStringOrdinal(W(name), -1, W(wanted), -1, TRUE) == CSTR_EQUAL;
}

bool IsOwnHelperImage(HANDLE process) {
    wchar_t image[1024] = {};
    DWORD size = 1024;
    if (!::QueryFullProcessImageNameW(process, 0, image, &size)) return false;
    const std::u16string path = U16(image, size);
    for (const char16_t* helper : {u"preprocess.exe", u"progress.exe", u"tlvrdisp.exe"}) {
        if (SameFileName(path, helper) &&
            ::CompareStringOrdinal(W(path), -1, W(SiblingPath(helper)), -1, TRUE) == CSTR_EQUAL)
            return true;
    }
    return false;
}

void EndHelper(HANDLE process, DWORD pid) {
    if (::TerminateProcess(process, ERROR_PROCESS_ABORTED)) {
        (void)::WaitForSingleObject(process, 5000);
        LogLine(FormatLine(u"Helper process %d of an unfinished job was ended.", {static_cast<long long>(pid)}));
    }
}

UniqueKernelHandle OpenRunning(DWORD pid) {
    UniqueKernelHandle process(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
    if (process && ::WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) process.reset();
    return process;
}

// A helper the record names: only while it runs with that creation time.
void EndRecordedHelper(const ProcessStamp& helper) {
    if (helper.pid == 0) return;
    const UniqueKernelHandle process = OpenRunning(helper.pid);
    if (process && StampOfProcess(process.get()) == helper && IsOwnHelperImage(process.get()))
        EndHelper(process.get(), helper.pid);
}

// The helpers an ended agent started: processes whose parent had its number
// and that were made after it, but not after a process that got its number
// later (whose children they would be).
void EndChildrenOf(const ProcessStamp& agent, const ProcessStamp& self) {
    if (agent.pid == 0 || agent.pid == self.pid) return;
    std::uint64_t reusedSince = ~std::uint64_t{0};
    if (const UniqueKernelHandle reuser = OpenRunning(agent.pid)) {
        const ProcessStamp now = StampOfProcess(reuser.get());
        if (now == agent) return;  // it runs: none of its helpers are left
        reusedSince = now.created;
    }
    const UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ParentProcessID != agent.pid) continue;
        const UniqueKernelHandle child = OpenRunning(entry.th32ProcessID);
        if (!child) continue;
        const ProcessStamp stamp = StampOfProcess(child.get());
        if (stamp.created < agent.created || stamp.created >= reusedSince) continue;
        if (IsOwnHelperImage(child.get())) EndHelper(child.get(), entry.th32ProcessID);
    }
}

// An ended record whose path names another file now (or none), or that has
// been kept for a month: no second store of its job can come any more.
bool NoLongerNeeded(const std::u16string& recordPath, const RecordState& state) {
    if (Now() - LastWriteOf(recordPath) > kEndedRecordLife) return true;
    const std::optional<FileIdentity> current = IdentityOfFile(state.path);
    return !current || std::find(state.identities.begin(), state.identities.end(), *current) == state.identities.end();
}

void RemoveEndedRecord(const AgentIdentity& agent, const std::u16string& recordPath, const RecordState& state) {
    ::DeleteFileW(W(recordPath));
    if (!state.shared || agent.folders.machine.empty()) return;
    // The machine's claim goes with it, once it too says the job ended.
    const std::u16string claimPath = RecordPath(agent.folders.machine, state.path);
    const std::optional<std::vector<RecordLine>> claim = ReadRecord(claimPath);
    if (claim) {
        const RecordState claimState = FoldRecord(*claim);
        if (claimState.end && claimState.user == agent.userName) ::DeleteFileW(W(claimPath));
    }
}

// The machine's claim of a shared job taken up from the user's record: this
// user's (or nobody's yet), and not held by a running agent.
bool TakeUpMachineClaim(const AgentIdentity& agent, ClaimedJob& job) {
    if (agent.folders.machine.empty()) return false;
    const std::u16string claimPath = RecordPath(agent.folders.machine, job.jobFile);
    std::unique_ptr<RecordFile> claim;
    RecordFile::Outcome outcome = RecordFile::TakeOver(claimPath, claim);
    if (outcome == RecordFile::Outcome::Missing) outcome = RecordFile::CreateNew(claimPath, claim);
    if (outcome != RecordFile::Outcome::Opened) return false;
    const RecordState state = claim->State();
    if (state.claimed && (state.user != agent.userName || state.end)) return false;
    if (!state.claimed) {
        RecordLine line;
        line.kind = RecordLine::Kind::Claimed;
        line.path = job.jobFile;
        line.user = agent.userName;
        line.agent = agent.self;
        line.shared = true;
        if (!claim->Append(line)) return false;
    }
    job.claim = std::move(claim);
    return true;
}

}  // namespace

void EndLeftHelpers(const RecordState& state, const ProcessStamp& self) {
    for (const ProcessStamp& helper : state.helpers) EndRecordedHelper(helper);
    for (const ProcessStamp& agent : state.attempts) EndChildrenOf(agent, self);
}

std::vector<ClaimedJob> TakeUpLeftJobs(const AgentIdentity& agent) {
    std::vector<ClaimedJob> jobs;
    if (agent.folders.user.empty()) return jobs;
    std::size_t removed = 0;
    for (const std::u16string& recordPath : ListRecords(agent.folders.user)) {
        const std::optional<std::vector<RecordLine>> lines = ReadRecord(recordPath);
        if (!lines) continue;
        const RecordState state = FoldRecord(*lines);
        if (state.end) {
            if (NoLongerNeeded(recordPath, state)) {
                RemoveEndedRecord(agent, recordPath, state);
                ++removed;
            }
            continue;
        }
        ClaimedJob job;
        if (RecordFile::TakeOver(recordPath, job.record) != RecordFile::Outcome::Opened) continue;  // its agent runs
        const RecordState held = job.record->State();
        if (!held.claimed) {
            // A claim whose maker ended before it wrote a line: the job is
            // still in its store, where a pass takes it.
            job.record->Discard();
            continue;
        }
        job.jobFile = held.path;
        job.resumed = true;
        if (held.shared && !TakeUpMachineClaim(agent, job)) {
            LogLine(FormatLine(u"A shared job left in flight was taken by another agent meanwhile:\n%s", {held.path}));
            RecordLine end;
            end.kind = RecordLine::Kind::End;
            end.end = JobEnd::Superseded;
            (void)job.record->Append(end);
            continue;
        }
        jobs.push_back(std::move(job));
    }
    if (removed > 0) LogLine(FormatLine(u"Records of %d ended jobs were removed.", {static_cast<long long>(removed)}));
    if (jobs.empty()) LogLine(u"No job was left behind.");
    else LogLine(FormatLine(u"Jobs left in flight: %d taken up.", {static_cast<long long>(jobs.size())}));
    return jobs;
}

}  // namespace tlvr
