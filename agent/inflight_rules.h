// Platform-free rules of the in-flight record: the stages a taken job passes
// and the text stored for it, parsed back by a starting agent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tlvr {

// Where a taken job stands. Taken: moved out of the job value, its text not
// made yet. Converted: its text files are made. HandingOver: the client has
// started to receive it, so it may have it: such a job is never handed over a
// second time.
enum class JobStage { Taken, Converted, HandingOver };

[[nodiscard]] std::u16string_view JobStageName(JobStage stage) noexcept;
[[nodiscard]] std::optional<JobStage> ParseJobStageName(std::u16string_view name) noexcept;

// A process, told apart from a later one that got the same number.
struct ProcessStamp {
    std::uint32_t pid = 0;
    std::uint64_t created = 0;  // creation time, 100 ns units since 1601 (FILETIME)
    friend bool operator==(const ProcessStamp& a, const ProcessStamp& b) noexcept {
        return a.pid == b.pid && a.created == b.created;
    }
};

// At most this many helper processes are kept per job: each run of a job
// starts three, and a job is taken up again only a few times.
inline constexpr std::size_t kMaxRecordedHelpers = 16;

struct InFlightRecord {
    JobStage stage = JobStage::Taken;
    ProcessStamp agent;                  // the agent that carries the job
    std::vector<ProcessStamp> helpers;   // helper processes it started for it
};

// "stage;pid:created;pid:created;..." (the agent first, then the helpers).
[[nodiscard]] std::u16string FormatInFlightRecord(const InFlightRecord& record);
// Nothing when the text is not such a record.
[[nodiscard]] std::optional<InFlightRecord> ParseInFlightRecord(std::u16string_view text);

}  // namespace tlvr
