// Platform-free rules of a job's record: the file in which an agent keeps
// every job it has claimed, from the claim to the job's end, so that the job
// outlives the agent (a crash, a log-off, a power cut).
//
// A record is a list of lines, each appended and flushed on its own, never
// rewritten: a cut can only lose the line being written, and a line that did
// not land whole (its checksum does not match) is ignored, so what a record
// says is always a state the job was in. The same lines serve the
// machine-wide claim of a job that agents of several users may take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tlvr {

// A process, told apart from a later one that got the same number.
struct ProcessStamp {
    std::uint32_t pid = 0;
    std::uint64_t created = 0;  // creation time, 100 ns units since 1601 (FILETIME)
    friend bool operator==(const ProcessStamp& a, const ProcessStamp& b) noexcept {
        return a.pid == b.pid && a.created == b.created;
    }
};

// A file as the file system knows it: its volume, its number on that volume
// and its creation time. A path names another file once the old one was
// removed and a new one made, even when the new one got the same number.
struct FileIdentity {
    std::uint32_t volume = 0;
    std::uint64_t index = 0;
    std::uint64_t created = 0;
    friend bool operator==(const FileIdentity& a, const FileIdentity& b) noexcept {
        return a.volume == b.volume && a.index == b.index && a.created == b.created;
    }
};

// Where a claimed job stands. Taken: claimed, its text not made yet.
// Converted: its text files are made. HandingOver: the client has started to
// receive it, so it may have it: such a job is never handed over twice.
enum class JobStage { Taken, Converted, HandingOver };

// How a job ended.
enum class JobEnd {
    Delivered,          // the client has it
    PossiblyDelivered,  // its agent ended while handing it over; reported as such
    Reported,           // it failed, and the failure was reported
    Cancelled,          // the preprocessor cancelled it
    GivenUp,            // it ended its agent too often; reported, files kept
    Superseded,         // another claim took its place (its agent lost the race)
};

// One line of a record.
struct RecordLine {
    enum class Kind {
        Claimed,   // path, value, user, agent, identity; shared: a job several users' agents may take
        Attempt,   // agent: an agent begins to carry the job
        Released,  // agent: that agent ended in order with the job in flight (not the job's fault)
        Helper,    // agent (the helper's stamp): a helper process started for the job
        Stage,     // stage, identity (the job file's after that stage)
        End,       // end, identity
    };
    Kind kind = Kind::Claimed;
    std::u16string path;
    std::u16string value;
    std::u16string user;
    ProcessStamp agent;
    std::optional<FileIdentity> identity;
    JobStage stage = JobStage::Taken;
    JobEnd end = JobEnd::Delivered;
    bool shared = false;
};

// The line's text (UTF-8, tab-separated fields, a checksum, a line feed).
// Paths and names hold no control characters, so no field can be mistaken
// for another.
[[nodiscard]] std::string FormatRecordLine(const RecordLine& line);

// Every whole line of a record's bytes, in order. A line that is cut short,
// fails its checksum or is not understood is skipped.
[[nodiscard]] std::vector<RecordLine> ParseRecordLines(std::string_view bytes);

// What a record's lines add up to.
struct RecordState {
    bool claimed = false;
    std::u16string path;
    std::u16string value;
    std::u16string user;
    bool shared = false;
    JobStage stage = JobStage::Taken;
    std::optional<JobEnd> end;
    std::vector<ProcessStamp> attempts;  // every agent that began to carry it, in order
    std::size_t released = 0;            // attempts that ended in order
    std::vector<ProcessStamp> helpers;
    std::vector<FileIdentity> identities;  // every identity the job file was seen with
};
[[nodiscard]] RecordState FoldRecord(const std::vector<RecordLine>& lines);

// A job that ended this many agents is not carried again.
inline constexpr std::size_t kMaxAgentDeaths = 3;

// How many agents ended while carrying the job, other than in order: each
// attempt that was neither released nor is the one under way.
[[nodiscard]] std::size_t AgentDeaths(const RecordState& state) noexcept;

// What a new claim of a job finds in an existing record of the same path.
enum class PriorRecord {
    InFlight,    // not ended: its carrier runs, or its next start takes it up
    Replay,      // ended, and the path still names the file it carried: not carried again
    Superseded,  // the path names another file now, or the job failed and is stored again: a new job
};
// `current`: the identity of the file the path names now (nothing when it
// cannot be read). Whether an in-flight record's carrier still runs is told
// by the record file itself (its carrier holds it open for writing).
[[nodiscard]] PriorRecord JudgePriorRecord(const RecordState& state,
                                           const std::optional<FileIdentity>& current) noexcept;

// The name of a job's record: the job file's full path, already folded to
// upper case by the caller (paths are compared without case), hashed to
// sixteen hexadecimal digits.
[[nodiscard]] std::u16string RecordNameOfPath(std::u16string_view foldedPath);

[[nodiscard]] std::u16string_view JobStageName(JobStage stage) noexcept;
[[nodiscard]] std::u16string_view JobEndName(JobEnd end) noexcept;

}  // namespace tlvr
