/*
 * Keeps one value per job file, under a per-user registry key, holding the job's formatted record:
 * the stage the job reached and stamps of the helper processes it started. An InFlightJob makes
 * its record the current one for its thread. MarkJobStage and NoteHelperProcess then change that
 * record and rewrite the whole value each time, and Finish deletes it. ReadInFlightRecords,
 * ProcessRunning and EndHelperProcess let a caller look at records left behind and end a helper
 * only when its pid, creation time and image all match.
 */
#include "inflight.h"

#include "log.h"
#include "product.h"
#include "program.h"
#include "text.h"
#include "unique_handle.h"
#include "wide.h"

#include <cwchar>

namespace tlvr {
namespace {

// InFlightJob objects nest: each saves the one it replaces and puts it back when destroyed, so
// only the innermost on this thread is current.
thread_local InFlightJob* t_currentJob = nullptr;

// Joins the two 32-bit halves into one 64-bit count; high 1 and low 2 give 0x100000002.
std::uint64_t FileTimeValue(const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Only writing creates the key; reading and removal open it as it is and get an empty key when it
// is missing, which every caller tests.
UniqueKey OpenRecords(REGSAM access, bool create) {
    UniqueKey key;
    const std::u16string path = InFlightKeyPath();
    const LONG result = create ? ::RegCreateKeyExW(HKEY_CURRENT_USER, W(path), 0, nullptr, 0, access, nullptr,
                                                   key.put(), nullptr)
                               : ::RegOpenKeyExW(HKEY_CURRENT_USER, W(path), 0, access, key.put());
    if (result != ERROR_SUCCESS) key.reset();
    return key;
}

// The file name part of a path, compared without regard to case.
bool SameFileName(const std::u16string& path, const std::u16string& fileName) {
    // Both kinds of slash separate; a path with neither is all name.
    const std::size_t slash = path.find_last_of(u"\\/");
    const std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
    return ::CompareStringOrdinal(W(name), -1, W(fileName), -1, TRUE) == CSTR_EQUAL;
}

// A running program of the same file name elsewhere does not count: the full path must also match
// SiblingPath of that helper.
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

}  // namespace

std::u16string InFlightKeyPath() { return FormatText(u"Software\\%s In Flight", {kProductWord}); }

// A pid alone can belong to a later process once the first has ended; the creation time tells them
// apart. An empty stamp (pid 0) comes back when the times cannot be read.
ProcessStamp StampOfProcess(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return {};
    return ProcessStamp{::GetProcessId(process), FileTimeValue(created)};
}

ProcessStamp ThisProcessStamp() { return StampOfProcess(::GetCurrentProcess()); }

bool ProcessRunning(const ProcessStamp& stamp) {
    if (stamp.pid == 0) return false;
    UniqueKernelHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, stamp.pid));
    // The process exists but may not be opened, so it is counted as running.
    if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;  // runs, but not ours to look at
    if (::WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) return false;
    // A live process with another creation time has reused the pid and is not the stamped one.
    return StampOfProcess(process.get()) == stamp;
}

bool WriteInFlightRecord(const std::u16string& jobFile, const InFlightRecord& record) {
    UniqueKey key = OpenRecords(KEY_SET_VALUE, true);
    if (!key) return false;
    const std::u16string text = FormatInFlightRecord(record);
    // The size is in bytes and includes the terminating null: 10 characters give 22 bytes.
    return ::RegSetValueExW(key.get(), W(jobFile), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>((text.size() + 1) * sizeof(char16_t))) == ERROR_SUCCESS;
}

void RemoveInFlightRecord(const std::u16string& jobFile) {
    UniqueKey key = OpenRecords(KEY_SET_VALUE, false);
    if (key) ::RegDeleteValueW(key.get(), W(jobFile));
}

// The size is one character short of the buffer, so the zeroed last character always ends the
// text. A value that is wrongly typed, too long or unreadable gives an empty text, unlike a
// missing one.
std::optional<std::u16string> ReadInFlightRecord(const std::u16string& jobFile) {
    UniqueKey key = OpenRecords(KEY_QUERY_VALUE, false);
    if (!key) return std::nullopt;
    wchar_t data[512] = {};
    DWORD size = sizeof data - sizeof(wchar_t);
    DWORD type = 0;
    const LONG result = ::RegQueryValueExW(key.get(), W(jobFile), nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    if (result == ERROR_FILE_NOT_FOUND) return std::nullopt;
    return result == ERROR_SUCCESS && type == REG_SZ ? U16(data) : std::u16string();
}

std::vector<std::pair<std::u16string, std::u16string>> ReadInFlightRecords() {
    std::vector<std::pair<std::u16string, std::u16string>> records;
    UniqueKey key = OpenRecords(KEY_QUERY_VALUE, false);
    if (!key) return records;
    for (DWORD index = 0;; ++index) {
        wchar_t name[1024] = {};
        DWORD nameSize = 1024;
        wchar_t data[512] = {};
        DWORD dataSize = sizeof data - sizeof(wchar_t);
        DWORD type = 0;
        const LONG result = ::RegEnumValueW(key.get(), index, name, &nameSize, nullptr, &type,
                                            reinterpret_cast<BYTE*>(data), &dataSize);
        if (result == ERROR_NO_MORE_ITEMS) break;
        // Enumeration stops at the first error other than too much data.
        if (result != ERROR_SUCCESS && result != ERROR_MORE_DATA) break;
        // Text that does not fit is no record of ours; its stage is then unknown.
        records.emplace_back(U16(name, nameSize), result == ERROR_SUCCESS && type == REG_SZ ? U16(data) : u"");
    }
    return records;
}

// Nothing happens to a process that has ended, cannot be opened, has another stamp or another
// image.
void EndHelperProcess(const ProcessStamp& helper) {
    if (helper.pid == 0) return;
    UniqueKernelHandle process(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, helper.pid));
    if (!process || ::WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) return;
    if (!(StampOfProcess(process.get()) == helper) || !IsOwnHelperImage(process.get())) return;
    if (::TerminateProcess(process.get(), ERROR_PROCESS_ABORTED)) {
        (void)::WaitForSingleObject(process.get(), 5000);
        LogLine(FormatLine(u"Helper process %d of an unfinished job was ended.", {static_cast<long long>(helper.pid)}));
    }
}

InFlightJob::InFlightJob(std::u16string jobFile, InFlightRecord record, bool resumed)
    : jobFile_(std::move(jobFile)), record_(std::move(record)), previous_(t_currentJob) {
    // Taken from the record as loaded, before MarkJobStage can change its stage.
    convertedBefore_ = resumed && record_.stage == JobStage::Converted;
    t_currentJob = this;
}

InFlightJob::~InFlightJob() { t_currentJob = previous_; }

// The destructor does not remove the record, so a job that never reaches Finish leaves it behind.
void InFlightJob::Finish() { RemoveInFlightRecord(jobFile_); }

void MarkJobStage(JobStage stage) {
    InFlightJob* job = t_currentJob;
    // With no current job, or the same stage again, nothing is written. A failed write is only
    // logged.
    if (!job || job->record_.stage == stage) return;
    job->record_.stage = stage;
    if (!WriteInFlightRecord(job->jobFile_, job->record_))
        LogLine(u"In-flight record could not be written.");
}

void NoteHelperProcess(HANDLE process) {
    InFlightJob* job = t_currentJob;
    if (!job) return;
    // Each call rewrites the whole record; the list holds at most kMaxRecordedHelpers stamps.
    std::vector<ProcessStamp>& helpers = job->record_.helpers;
    // The oldest helpers have long ended when a job was taken up that often.
    if (helpers.size() >= kMaxRecordedHelpers) helpers.erase(helpers.begin());
    helpers.push_back(StampOfProcess(process));
    if (!WriteInFlightRecord(job->jobFile_, job->record_))
        LogLine(u"In-flight record could not be written.");
}

bool JobAlreadyConverted() {
    const InFlightJob* job = t_currentJob;
    // False outside any InFlightJob.
    return job && job->convertedBefore_;
}

}  // namespace tlvr
