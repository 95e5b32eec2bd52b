// The in-flight record: every job an agent has taken and not yet delivered or
// reported, kept in the registry of its user, so that the job outlives the
// agent. HKCU\Software\TALVERIN In Flight holds one string value per job,
// named after the job description file's path, with its stage, the agent that
// carries it and the helper processes started for it (inflight_rules.h).
//
// It lives in the user's own hive: only the user, the local system and the
// administrators can write it, which are the accounts a job of the user may
// come from anyway, and a starting agent takes up a record only with the
// checks of a fresh pickup. It lies beside the settings key, not below it,
// since a settings key that exists decides where the programs read the
// user's settings from.
#pragma once

#include "inflight_rules.h"

#include <windows.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tlvr {

// "Software\TALVERIN In Flight", below HKEY_CURRENT_USER.
[[nodiscard]] std::u16string InFlightKeyPath();

[[nodiscard]] ProcessStamp StampOfProcess(HANDLE process);
[[nodiscard]] ProcessStamp ThisProcessStamp();
// The process of the stamp still runs (same number, same creation time).
[[nodiscard]] bool ProcessRunning(const ProcessStamp& stamp);

[[nodiscard]] bool WriteInFlightRecord(const std::u16string& jobFile, const InFlightRecord& record);
void RemoveInFlightRecord(const std::u16string& jobFile);
// The stored text of a job's record; nothing when there is none.
[[nodiscard]] std::optional<std::u16string> ReadInFlightRecord(const std::u16string& jobFile);
// Every record: the job file and the stored text.
[[nodiscard]] std::vector<std::pair<std::u16string, std::u16string>> ReadInFlightRecords();

// Ends a helper process of a dead agent: only while it runs with that
// creation time, and only when it is one of the helper programs beside this
// agent, so that a record can never end another program.
void EndHelperProcess(const ProcessStamp& helper);

// The job the calling processing thread carries, for the stage marks made
// along the way. Outside such a scope the marks do nothing.
class InFlightJob {
public:
    // `resumed`: a job taken up again from a record of a dead agent.
    InFlightJob(std::u16string jobFile, InFlightRecord record, bool resumed);
    ~InFlightJob();
    InFlightJob(const InFlightJob&) = delete;
    InFlightJob& operator=(const InFlightJob&) = delete;

    // Delivered or reported: the record goes.
    void Finish();

private:
    friend void MarkJobStage(JobStage stage);
    friend void NoteHelperProcess(HANDLE process);
    friend bool JobAlreadyConverted();
    std::u16string jobFile_;
    InFlightRecord record_;
    bool convertedBefore_ = false;
    InFlightJob* previous_;
};

// Marks the calling thread's job (nothing without one).
void MarkJobStage(JobStage stage);
// Notes a helper process started for the calling thread's job.
void NoteHelperProcess(HANDLE process);
// The calling thread's job had its text made before the agent that carried
// it ended: the helpers are not run again.
[[nodiscard]] bool JobAlreadyConverted();

}  // namespace tlvr
