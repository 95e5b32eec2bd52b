/*
 * Finds and creates the folders that hold job records, and opens, reads, appends to and removes
 * the record files in them. A record's exclusive write handle is the sign that a running agent
 * carries the job. CreateNew or TakeOver yields a RecordFile, which appends flushed lines and
 * folds them into a RecordState. ReadRecord, IdentityOfFile and ProcessRunning let a caller
 * inspect another holder's record without taking it. Paths are folded to upper case and hashed
 * into record names, so two spellings of one job file share a record.
 */
#include "job_record.h"

#include "known_folders.h"
#include "log.h"
#include "object_trust.h"
#include "text.h"
#include "wide.h"

#include <shlobj.h>

namespace tlvr {
namespace {

// Joins the two 32-bit halves into one 64-bit count, so times and indexes compare as plain
// numbers.
std::uint64_t FileTimeValue(const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// A folder that already exists counts as made. The caller checks its owner separately when that
// matters.
bool MakeFolder(const std::u16string& path, SECURITY_ATTRIBUTES* security) {
    if (::CreateDirectoryW(W(path), security) || ::GetLastError() == ERROR_ALREADY_EXISTS) return true;
    LogLine(FormatLine(u"Folder %s could not be made (error %d).", {path, static_cast<long long>(::GetLastError())}));
    return false;
}

// A folder that others may have made first is used only when a trusted
// account made it: whoever owns it decides who may write there.
bool MadeByTrustedAccount(const std::u16string& path) {
    // A path with no owner is accepted along with a trusted owner. Any other verdict, including a
    // failure to read the owner, refuses the folder.
    DWORD error = 0;
    const OwnerVerdict verdict = OwnerOfPath(path, error);
    if (verdict == OwnerVerdict::Trusted || verdict == OwnerVerdict::NoOwner) return true;
    LogLine(FormatLine(u"Folder %s was made by another account (or its owner cannot be read, error %d): not used.",
                       {path, static_cast<long long>(error)}));
    return false;
}

std::u16string UserRecordFolder() {
    const std::u16string base = KnownFolder(CSIDL_LOCAL_APPDATA);
    if (base.empty()) {
        LogLine(u"The user's local application data folder could not be found.");
        return {};
    }
    // Each level is created in turn with default security, and the first failure gives an empty
    // path.
    std::u16string folder = base;
    for (const char16_t* part : {u"\\TALVERIN", u"\\Records"}) {
        folder += part;
        if (!MakeFolder(folder, nullptr)) return {};
    }
    return folder;
}

// Made by the installer; where it is missing (a machine without the
// package, as in tests), it is made here with the installer's list.
std::u16string MachineClaimFolder() {
    const std::u16string claims = ClaimsFolderPath();
    if (claims.empty()) {
        LogLine(u"The machine's application data folder could not be found.");
        return {};
    }
    // The product folder is the claims path up to its last backslash, so both levels exist before
    // the claims folder itself is made.
    const std::u16string product = claims.substr(0, claims.find_last_of(u'\\'));
    SecurityFromText security;
    // The security is built before any folder is made, so a bad security text leaves nothing
    // behind.
    if (!MakeSecurity(ClaimsFolderSecurity(), security)) return {};
    // The owner is checked even when the folder already existed, so a folder another account made
    // first is refused rather than reused.
    if (!MakeFolder(product, nullptr) || !MadeByTrustedAccount(product)) return {};
    if (!MakeFolder(claims, security.get()) || !MadeByTrustedAccount(claims)) return {};
    return claims;
}

// Appends bytes at the end and has them on the disk before returning.
bool WriteThrough(HANDLE file, const std::string& bytes, DWORD& error) {
    LARGE_INTEGER end{};
    DWORD written = 0;
    // Seeking to the end before each write keeps appends at the end whatever the handle's position
    // is. A short write counts as a failure, as does a failed flush.
    if (!::SetFilePointerEx(file, end, nullptr, FILE_END) ||
        !::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size() || !::FlushFileBuffers(file)) {
        error = ::GetLastError();
        return false;
    }
    return true;
}

std::string ReadAll(HANDLE file) {
    std::string bytes;
    char chunk[4096];
    DWORD read = 0;
    // A record of one job holds a few dozen lines; anything far larger is
    // not one of ours and is read only up to here.
    while (bytes.size() < (1u << 20) && ::ReadFile(file, chunk, sizeof chunk, &read, nullptr) && read > 0)
        bytes.append(chunk, read);
    return bytes;
}

}  // namespace

// Each folder is looked up on its own, so one can be empty while the other is usable.
RecordFolders FindRecordFolders() { return RecordFolders{UserRecordFolder(), MachineClaimFolder()}; }

ProcessStamp StampOfProcess(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    // A failed lookup gives the zero stamp, which ProcessRunning always reports as not running.
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return {};
    return ProcessStamp{::GetProcessId(process), FileTimeValue(created)};
}

ProcessStamp ThisProcessStamp() { return StampOfProcess(::GetCurrentProcess()); }

bool ProcessRunning(const ProcessStamp& stamp) {
    if (stamp.pid == 0) return false;
    const UniqueKernelHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, stamp.pid));
    // Access denied means a process with that number exists. It is counted as running because its
    // stamp cannot be checked.
    if (!process) return ::GetLastError() == ERROR_ACCESS_DENIED;  // runs, but not ours to look at
    // A zero wait returns at once. Any result other than a timeout means the process has exited or
    // cannot be waited on.
    if (::WaitForSingleObject(process.get(), 0) != WAIT_TIMEOUT) return false;
    // Comparing creation times tells the stamped process apart from a later one that got the same
    // number.
    return StampOfProcess(process.get()) == stamp;
}

std::optional<FileIdentity> IdentityOfFile(const std::u16string& path) {
    // Reading only attributes, with every sharing mode, lets this succeed while a record holder or
    // the spooler has the file open. Backup semantics also allow folders.
    const UniqueFile file(::CreateFileW(W(path), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file || !::GetFileInformationByHandle(file.get(), &info)) return std::nullopt;
    return FileIdentity{info.dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                        FileTimeValue(info.ftCreationTime)};
}

std::u16string FoldedFullPath(const std::u16string& path) {
    std::u16string full = path;
    // The first call asks for the size. A second result larger than that means the path changed in
    // between, and the path is then kept as given.
    const DWORD needed = ::GetFullPathNameW(W(path), 0, nullptr, nullptr);
    if (needed > 0) {
        std::vector<wchar_t> buffer(needed + 1, L'\0');
        const DWORD n = ::GetFullPathNameW(W(path), needed + 1, buffer.data(), nullptr);
        if (n > 0 && n <= needed) full = U16(buffer.data(), n);
    }
    if (!full.empty()) {
        // Twice the length leaves room in case upper-casing changes the length. If mapping fails,
        // the full path is kept without upper-casing.
        std::vector<wchar_t> upper(full.size() * 2 + 1, L'\0');
        const int n = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, W(full), static_cast<int>(full.size()),
                                      upper.data(), static_cast<int>(upper.size()), nullptr, nullptr, 0);
        if (n > 0) full = U16(upper.data(), static_cast<std::size_t>(n));
    }
    return full;
}

std::u16string RecordPath(const std::u16string& folder, const std::u16string& jobFile) {
    return folder + u"\\" + RecordNameOfPath(FoldedFullPath(jobFile)) + u".job";
}

std::optional<std::vector<RecordLine>> ReadRecord(const std::u16string& recordPath) {
    // Full sharing lets this read a record that a running holder keeps open with read sharing
    // only.
    const UniqueFile file(::CreateFileW(W(recordPath), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
        // Unreadable: as good as empty, so that its claim counts for nothing
        // more than an open handle on it says.
        return std::vector<RecordLine>{};
    }
    return ParseRecordLines(ReadAll(file.get()));
}

RecordFile::RecordFile(std::u16string path, UniqueFile file, std::vector<RecordLine> lines)
    : path_(std::move(path)), file_(std::move(file)), lines_(std::move(lines)) {}

// Held for reading and writing without letting anyone else write or delete:
// that is what tells the others that its holder runs.
RecordFile::Outcome RecordFile::CreateNew(const std::u16string& path, std::unique_ptr<RecordFile>& out) {
    // CREATE_NEW fails when the file exists, so only one caller can create it. Sharing only reads
    // keeps other writers and deleters out while this handle lives.
    UniqueFile file(::CreateFileW(W(path), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS || error == ERROR_SHARING_VIOLATION)
            return Outcome::Exists;
        LogLine(FormatLine(u"Job record %s could not be made (error %d).", {path, static_cast<long long>(error)}));
        return Outcome::Failed;
    }
    out.reset(new RecordFile(path, std::move(file), {}));
    return Outcome::Opened;
}

RecordFile::Outcome RecordFile::TakeOver(const std::u16string& path, std::unique_ptr<RecordFile>& out) {
    UniqueFile file(::CreateFileW(W(path), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD error = ::GetLastError();
        // A live holder shares only reading, so opening for write hits a sharing violation, which
        // is reported as Held.
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return Outcome::Held;
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return Outcome::Missing;
        LogLine(FormatLine(u"Job record %s could not be opened (error %d).", {path, static_cast<long long>(error)}));
        return Outcome::Failed;
    }
    // The earlier attempts' lines are loaded, so State folds them together with the lines this
    // holder adds.
    std::vector<RecordLine> lines = ParseRecordLines(ReadAll(file.get()));
    out.reset(new RecordFile(path, std::move(file), std::move(lines)));
    return Outcome::Opened;
}

bool RecordFile::Append(const RecordLine& line) {
    const std::lock_guard<std::mutex> guard(lock_);
    DWORD error = 0;
    // After Close this returns false without logging.
    if (!file_) return false;
    if (!WriteThrough(file_.get(), FormatRecordLine(line), error)) {
        LogLine(FormatLine(u"Job record %s could not be written (error %d).", {path_, static_cast<long long>(error)}));
        return false;
    }
    // A line joins lines_ only once it is on disk, so State never reports a line the file lacks.
    lines_.push_back(line);
    return true;
}

RecordState RecordFile::State() const {
    const std::lock_guard<std::mutex> guard(lock_);
    return FoldRecord(lines_);
}

void RecordFile::Close() {
    const std::lock_guard<std::mutex> guard(lock_);
    file_.reset();
}

void RecordFile::Discard() {
    // The holder's own handle does not share deletion, so it must be closed before the delete can
    // succeed.
    Close();
    if (!::DeleteFileW(W(path_)))
        LogLine(FormatLine(u"Job record %s could not be removed (error %d).",
                           {path_, static_cast<long long>(::GetLastError())}));
}

bool SetRecordAside(const std::u16string& recordPath) {
    // Renaming needs the right to delete, which nobody gets while a holder
    // has the record open: an ended record is moved, a held one is not.
    const std::u16string aside = FormatText(
        u"%s.%d-%d.ended",
        {recordPath, static_cast<long long>(::GetCurrentProcessId()), static_cast<long long>(::GetTickCount64())});
    // The aside name carries the process number and tick count, so concurrent callers do not
    // collide. The record path is free once the rename succeeds, even if the following delete
    // fails.
    if (!::MoveFileExW(W(recordPath), W(aside), MOVEFILE_WRITE_THROUGH)) return false;
    ::DeleteFileW(W(aside));
    return true;
}

std::vector<std::u16string> ListRecords(const std::u16string& folder) {
    std::vector<std::u16string> records;
    WIN32_FIND_DATAW found;
    const UniqueFind find(::FindFirstFileW(W(folder + u"\\*.job"), &found));
    if (!find) return records;
    do {
        // Each result is a full path. Directories matching the pattern are skipped, and a folder
        // that cannot be searched gives an empty list.
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            records.push_back(folder + u"\\" + U16(found.cFileName));
    } while (::FindNextFileW(find.get(), &found));
    return records;
}

}  // namespace tlvr
