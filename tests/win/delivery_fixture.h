// What the tests of a job's whole road share: vpsubmit -> vpagent -> helpers
// and tlvrdisp -> a client, with fresh settings, log and job folder for each
// test, the agent started and ended by the test, and what the client got.
#pragma once

#include "harness/processes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace delivery {

inline const std::wstring kKey = L"Software\\TALVERIN";
inline const std::wstring kClientClass = L"TALVERIN sample client";

// A job the recording client received: its mode, number and job file.
struct Received {
    std::string mode;
    std::uint64_t number = 0;
    std::wstring path;
};

class DeliveryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void StartAgent(const std::wstring& agentPath = harness::BinPath(L"vpagent.exe"));
    // Every job thread of the agent has ended: whatever they do is done.
    bool WaitForJobThreads() const;
    void StopAgent();
    static void CloseClients();
    // Prints one job; returns its job file.
    std::wstring Submit(const std::wstring& extra = L"");
    std::vector<Received> ReceivedJobs() const;
    bool WaitReceived(size_t count, DWORD timeoutMs = 120000) const;
    // The thread's last step for a job it handled to the end.
    static bool WaitForLine(const std::wstring& line, size_t count = 1);

    std::wstring record_, jobs_, input_;
    int jobs_submitted_ = 0;
    tlvr::ProcessHandles agent_;
    long idleThreads_ = 0;
};

// A job's first page and its text file.
std::wstring Page(const std::wstring& jobFile);
std::wstring Text(const std::wstring& jobFile);
size_t EntriesStartingWith(const std::wstring& head);

// The user's clipboard text.
void SetClipboardText(const std::wstring& text);
std::wstring ClipboardText();

// slowclient.exe recording into `record`, its window of class kSlowClass: a
// client that is busy, hung, late with its window or gone, as `options` say.
inline const std::wstring kSlowClass = L"TALVERIN slow client";
std::wstring SlowClientLine(const std::wstring& record, const std::wstring& options);
// One already running when the job comes (waited for until its window is there).
tlvr::ProcessHandles StartSlowClient(const std::wstring& record, const std::wstring& options);

}  // namespace delivery
