// The record of the job a processing thread carries, handed down the job's
// road: every step that changes where the job stands writes it here before
// the job moves on, so that an agent that ends anywhere on the road leaves a
// record its next start can act on.
#pragma once

#include "pickup.h"

#include <windows.h>

#include <optional>
#include <string>

namespace tlvr {

class JobJournal {
public:
    // `convertedBefore`: the job was taken up with its text already made.
    JobJournal(ClaimedJob& job, bool convertedBefore);
    JobJournal(const JobJournal&) = delete;
    JobJournal& operator=(const JobJournal&) = delete;

    [[nodiscard]] const std::u16string& jobFile() const noexcept { return job_.jobFile; }
    // The helpers are not run again for a job whose text was made before.
    [[nodiscard]] bool convertedBefore() const noexcept { return convertedBefore_; }

    // The job reached `stage`; the job file's identity is noted with it.
    void Stage(JobStage stage);
    // A helper process was made for the job and has not run yet: noted
    // before it may run, so that it never outlives an agent unknown.
    void Helper(HANDLE process);
    // How the job ended: noted once, on the disk before anything else of the
    // job is removed. Later calls do nothing.
    void End(JobEnd end);
    [[nodiscard]] std::optional<JobEnd> ended() const noexcept { return end_; }

private:
    void AppendToBoth(const RecordLine& line);
    ClaimedJob& job_;
    bool convertedBefore_;
    std::optional<JobEnd> end_;
};

}  // namespace tlvr
