// The pieces of the fault test (faultrun.exe) that its two kinds of points
// share: the points whose jobs meet their fault one at a time (faultrun.cpp)
// and the power cuts, whose jobs outlive the process that started them
// (power_cut.cpp). See faultrun.cpp for what the test does.
#pragma once

#include "job_record_rules.h"
#include "unique_handle.h"

#include <windows.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace harness {
class Listener;
}

namespace fault {

// Inline, so that each is made before any path of another file built from it.
inline const std::wstring kKey = L"Software\\TALVERIN";
inline const std::wstring kRoot = L"C:\\tlvr_fault";
inline const std::wstring kBin = kRoot + L"\\bin";
inline const std::wstring kArms = kRoot + L"\\arms";
inline const std::wstring kRecord = kRoot + L"\\received.txt";
inline const std::wstring kInput = kRoot + L"\\letter.txt";
inline const std::wstring kClientClass = L"TALVERIN slow client";
// The exit code every ended process gets: that of a crash.
constexpr UINT kCrash = 0xC0000005;
// How long the next job may take to reach the client.
constexpr DWORD kNextJobWait = 60000;

enum class Fault {
    AgentBeforePickup,
    AgentAfterPickup,
    AgentInConversion,
    AgentInHandover,
    ConverterEnded,
    ClientEnded,
    PreprocessorHung,
    ProducerEnded,
    JobEndsAgent,
    RandomKills,
    StoredAgain,
    LateEvent,
    PowerCutBurst,
    PowerCutAfterDelivery,
};

struct Point {
    const char* name;
    Fault fault;
    DWORD transferMode;
};

bool IsPowerCut(Fault fault);
const char* ModeName(DWORD mode);

struct Options {
    int jobs = 6;
    int cuts = 3;       // power cuts per power-cut point
    int burst = 8;      // jobs of a burst
    int kills = 30;     // agent kills of the random-kills point
    unsigned seed = 0;  // 0: one from the clock (printed)
    DWORD settle = 20000;
    DWORD preprocessorWait = 0;
    bool strict = false;
    bool resume = false;        // a power cut ended the last run; go on from its state
    std::wstring registryFile;  // the Wine registry file on the disk (power cuts need it)
    std::vector<const Point*> points;
};

extern Options g_options;
// The idle thread count of the first agent and how long its warm-up job took
// from the producer's start to the client.
extern long g_idleThreads;
extern DWORD g_jobMs;

// ---------------------------------------------------------------- files

std::vector<std::wstring> FilesIn(const std::wstring& dir, const std::wstring& pattern = L"*");
// Each file of a folder with what tells one file from another of the same
// name made later.
std::map<std::wstring, std::uint64_t> FileStamps(const std::wstring& dir, const std::wstring& pattern = L"*");
// A job file that came, or came again, since `before`.
std::wstring NewJobFile(const std::wstring& dir, const std::map<std::wstring, std::uint64_t>& before);
void DeleteDirectory(const std::wstring& dir);
// The job's text files, as the client finds them, hold the whole text the
// producer printed.
bool TextWhole(const std::wstring& jobFile, const std::wstring& printed);
// The job file and every page it lists are there.
bool JobFilesKept(const std::wstring& jobFile);
void AppendLine(const std::wstring& path, const std::string& line);

// ---------------------------------------------------------------- registry and records

// Job values and records of jobs in flight: whatever is not a setting.
std::vector<std::wstring> ValuesLeft();
void DeleteValuesLeft();
// The job files the job values name, in the jobs keys and the old place.
std::set<std::wstring> JobValuePaths();
// Stores the job's path once more, in a value of its own in the user's jobs
// key, as a printer side that stores a job twice does.
bool StoreJobValueAgain(const std::wstring& jobFile);
// The path in the form records and values are compared in.
std::wstring Folded(const std::wstring& path);
// What the user's job records say, by folded job file path.
std::map<std::wstring, tlvr::RecordState> JobRecords();
// Records without an end: jobs in flight.
std::vector<std::wstring> RecordsInFlight();

// ---------------------------------------------------------------- tools' fault points

void Arm(const wchar_t* point, const char* action);
// A standing arm: the point acts at every visit until Disarm.
void ArmStanding(const wchar_t* point, const char* action);
// How many times a standing arm's point was visited.
size_t StandingRuns(const wchar_t* point);
void Disarm();

struct Held {
    DWORD processId = 0;
    DWORD childId = 0;
};
// Waits until a tool stands at the point.
bool WaitHeld(const wchar_t* point, Held& held);
void Release(DWORD processId);

// ---------------------------------------------------------------- the agent, the client and the helpers

struct Agent {
    tlvr::ProcessHandles process;
    long idleThreads = 0;
};

bool StartAgent(Agent& agent);
// Ends the agent as a crash, a log-off or an upgrade's kill would.
void KillAgent(Agent& agent);
void StopAgent(Agent& agent);
// No processing thread left: as few threads as when it waited idle at first.
bool AgentIdle(const Agent& agent);
// Its process has ended (by anybody's hand).
bool AgentEnded(const Agent& agent);
// Starts it again once the ended one's print event is gone.
bool RestartAgent(Agent& agent);

// How many times each job path reached the client (from its record).
std::map<std::wstring, int> Deliveries(size_t* empty = nullptr);
int Delivered(const std::wstring& jobFile);

// Helper processes still running, each named with " (suspended)" when none
// of its threads may run.
std::vector<std::wstring> HelpersLeft();
void EndHelpers();

std::wstring ProducerLine(const std::wstring& dir, bool signal);
void Configure(const Point& point);

// ---------------------------------------------------------------- outcomes

struct Outcome {
    size_t jobs = 0, faults = 0, once = 0, reported = 0, lost = 0, twice = 0, broken = 0, falseReports = 0;
    size_t refused = 0, unmade = 0, cutBack = 0;
    size_t filesLeft = 0;
    std::vector<std::wstring> valuesLeft;
    std::vector<std::wstring> recordsLeft;
    std::vector<std::wstring> processesLeft;
    size_t emptyHandovers = 0;
    bool nextJobWorks = false;
    std::vector<std::string> details;
    std::vector<std::string> failures;  // what the point itself demands and did not get
    std::map<std::uint64_t, size_t> codes;
};

// One more job, without any fault: it must reach the client, whole, once.
// `jobFile` names it; `failure` says why it did not work.
bool NextJobWorks(const std::wstring& dir, Agent& agent, const std::wstring& printed, std::wstring& jobFile,
                  std::string& failure);
// Values, records in flight and helper processes left once all is settled.
void LeftBehindEverywhere(Outcome& o);
// Ends the point: the agent, helpers and clients, values, records and arms.
void CleanUpPoint(Agent& agent);
// The point's line of the table, its notes, and whether it passed.
void PrintHeader();
std::string TableLine(const Point& point, const Outcome& o);
std::string Notes(const Point& point, const Outcome& o);
bool Passed(const Outcome& o, size_t expectedJobs);

// The power-cut points (power_cut.cpp). A run that reaches a cut does not
// return: the driver's cut ends it, and faultrun --resume goes on.
Outcome RunPowerCutPoint(const Point& point, harness::Listener& reports, const std::wstring& printed);

}  // namespace fault
