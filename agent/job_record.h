// Job records on disk. Each job an agent claims gets a record file named
// after its job file's path, held open for writing by the agent that
// carries it: while that agent runs nobody else can open the record for
// writing, and once it has ended (however it ended) the system has let go of
// the handle, so the next agent of the user can take the job up. Lines are
// appended and flushed one at a time (job_record_rules.h).
//
// Two folders hold records:
// - the user's own, %LOCALAPPDATA%\TALVERIN\Records: every job an agent of
//   the user claimed; only the user, the local system and the administrators
//   can write there;
// - the machine's, %ProgramData%\TALVERIN\Claims: the claim of each job that
//   agents of several users may take ("Shared", "SYSTEM", legacy values), so
//   that exactly one of them carries it. Every user may add files there;
//   whoever holds a claim open, or has ended it, took the job.
#pragma once

#include "job_record_rules.h"
#include "unique_handle.h"

#include <windows.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tlvr {

// The two folders, made where missing. Looked up once at start-up.
struct RecordFolders {
    std::u16string user;     // empty when it could not be had (logged)
    std::u16string machine;  // empty when it could not be had or was made by an untrusted account (logged)
};
[[nodiscard]] RecordFolders FindRecordFolders();

[[nodiscard]] ProcessStamp StampOfProcess(HANDLE process);
[[nodiscard]] ProcessStamp ThisProcessStamp();
// The process of the stamp still runs (same number, same creation time).
[[nodiscard]] bool ProcessRunning(const ProcessStamp& stamp);

// The identity of the file `path` names now; nothing when it cannot be opened.
[[nodiscard]] std::optional<FileIdentity> IdentityOfFile(const std::u16string& path);
// The full path folded to upper case, as paths are compared.
[[nodiscard]] std::u16string FoldedFullPath(const std::u16string& path);
// The record file of a job file in `folder`.
[[nodiscard]] std::u16string RecordPath(const std::u16string& folder, const std::u16string& jobFile);

// A record's lines as they stand; nothing when there is no such file.
[[nodiscard]] std::optional<std::vector<RecordLine>> ReadRecord(const std::u16string& recordPath);

// A record held open for appending: its holder carries the job. Appends
// come from the job's own thread and, at the agent's end, from the main
// thread; `lock_` guards the file's position and the lines.
class RecordFile {
public:
    enum class Outcome {
        Opened,   // this holder has it
        Exists,   // CreateNew: somebody made it first
        Held,     // TakeOver: a running agent holds it
        Missing,  // TakeOver: there is no such record
        Failed,   // the file system refused (error logged)
    };
    // Makes the record; only one caller of all can succeed.
    [[nodiscard]] static Outcome CreateNew(const std::u16string& path, std::unique_ptr<RecordFile>& out);
    // Opens an existing record whose holder has ended.
    [[nodiscard]] static Outcome TakeOver(const std::u16string& path, std::unique_ptr<RecordFile>& out);

    RecordFile(const RecordFile&) = delete;
    RecordFile& operator=(const RecordFile&) = delete;

    // Appends the line and flushes it to the disk; false (logged with the
    // error) when it did not land.
    bool Append(const RecordLine& line);
    [[nodiscard]] RecordState State() const;
    [[nodiscard]] const std::u16string& path() const noexcept { return path_; }
    // Lets go of the record (the job is no longer carried by this holder).
    void Close();
    // Closes and deletes it: a claim that came to nothing.
    void Discard();

private:
    RecordFile(std::u16string path, UniqueFile file, std::vector<RecordLine> lines);
    std::u16string path_;
    mutable std::mutex lock_;
    UniqueFile file_;
    std::vector<RecordLine> lines_;
};

// Moves an ended record out of the way of a new claim of the same path.
// False when somebody holds it or took it away first.
[[nodiscard]] bool SetRecordAside(const std::u16string& recordPath);

// Every record file in a folder.
[[nodiscard]] std::vector<std::u16string> ListRecords(const std::u16string& folder);

}  // namespace tlvr
