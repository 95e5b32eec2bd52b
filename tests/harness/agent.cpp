/*
 * Sets up and tears down the agent under test and the machine-wide settings its tests start from.
 * Starting waits until this user's print event exists, and stopping asks vpsubmit to end the
 * agent. Each settings routine first reinstalls the printer and resets settings and log, then
 * writes values under one registry key. EndJobsAtPreprocessorUndo reverses the environment
 * variable and copied preprocessor that EndJobsAtPreprocessor put in place, so the two are meant
 * to be called as a pair.
 */
#include "harness/agent.h"

#include "harness/events.h"
#include "harness/files.h"
#include "harness/log.h"
#include "harness/printer.h"
#include "harness/registry.h"

namespace harness {

namespace {

// Registry key under HKEY_LOCAL_MACHINE that every setting here is written to, with a Defaults
// subkey below it.
const std::wstring kKey = L"Software\\TALVERIN";

}  // namespace

tlvr::ProcessHandles StartAgentProcess(const std::wstring& agentPath) {
    return StartAndWaitFor(
        Quoted(agentPath), [] { return EventExists(UserPrintEventName()); }, 15000);
}

bool StopAgentProcess(tlvr::ProcessHandles& agent) {
    if (!agent.process) return true;
    // If the agent has not ended within 15 s, WaitExit terminates it and reports kTimedOut, which
    // makes the result false.
    Run(Quoted(BinPath(L"vpsubmit.exe")) + L" --kill");
    const bool ended = WaitExit(agent, 15000) != kTimedOut;
    // Handles are dropped either way, so a second call finds no process and returns true.
    agent = {};
    return ended;
}

// An agent that believes it runs for another user. Both agents run in the
// same session, so each has a print event of its own and they share the
// shared printing event and the kill event, as agents of two users' sessions
// do.
tlvr::ProcessHandles StartAgentAs(const std::wstring& user) {
    if (user.empty()) return StartProcess(Quoted(BinPath(L"vpagent.exe")));
    const std::wstring environment = EnvironmentOfUser(user);
    // Without a WINEUSERNAME entry to put the other name behind, nothing is started and the
    // handles stay empty.
    if (environment.empty()) return {};
    return StartProcess(Quoted(BinPath(L"vpagent.exe")), environment.c_str());
}

void DeliverToRecordingClient(const std::wstring& record) {
    InstallPrinter();
    ResetSettings();
    DeleteLog();
    EndWindowsOfClass(L"TALVERIN sample client");
    ::DeleteFileW(BinPath(L"preprocess.exe").c_str());
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Log", 1);
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Message Mode", 1);
    SetDword(HKEY_LOCAL_MACHINE, kKey + L"\\Defaults", L"TXT: Enabled", 1);
    ::DeleteFileW(record.c_str());
    // The record file was deleted just above, so a test reads only what this run's client writes;
    // both paths are quoted.
    SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application",
              Quoted(BinPath(L"tlvrclient.exe")) + L" --record " + Quoted(record));
}

std::wstring EndJobsAtPreprocessor(const std::wstring& jobDirectory) {
    InstallPrinter();
    ResetSettings();
    DeleteLog();
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Log", 1);
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Message Mode", 1);
    const std::wstring jobs = FreshJobDirectory(jobDirectory);
    ::CopyFileW(BinPath(L"preprocess_test.exe").c_str(), BinPath(L"preprocess.exe").c_str(), FALSE);
    ::SetEnvironmentVariableW(L"TALVERIN_TEST_PREPROCESS", L"cancel");
    // With the client path pointing at a file that is not there, a job can only end at the
    // preprocessor.
    SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application", L"C:\\never\\started.exe");
    return jobs;
}

void EndJobsAtPreprocessorUndo() {
    ::SetEnvironmentVariableW(L"TALVERIN_TEST_PREPROCESS", nullptr);
    ::DeleteFileW(BinPath(L"preprocess.exe").c_str());
    DeleteLog();
    ResetSettings();
}

}  // namespace harness
