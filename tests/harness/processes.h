// Programs under test and the helper programs: where they lie, starting them,
// waiting for them and ending them, and what they run.
#pragma once

#include "unique_handle.h"

#include <windows.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace harness {

// Directory of the test programs; the programs under test lie beside them.
std::wstring BinDir();
std::wstring BinPath(const std::wstring& name);
std::wstring Quoted(const std::wstring& path);

// Polls `condition` every 20 ms until it holds or the time-out runs out.
bool WaitFor(const std::function<bool()>& condition, DWORD timeoutMs);

// Starts a program with its console output thrown away. `environment` is a
// UTF-16 environment block for the new process (nullptr: this one's);
// `creationFlags` are CreateProcessW's (CREATE_SUSPENDED: its thread waits
// for ResumeThread).
tlvr::ProcessHandles StartProcess(const std::wstring& commandLine, const wchar_t* environment = nullptr,
                                  DWORD creationFlags = 0);
// This process's environment block for a program that is to run as another
// user: Wine's GetUserNameW answers with WINEUSERNAME, and the user's profile
// folders follow it. Empty when the block has no WINEUSERNAME to stand beside.
std::wstring EnvironmentOfUser(const std::wstring& user);
// The same, with its standard output and error written to `outputFile`
// (made anew).
tlvr::ProcessHandles StartProcessWritingTo(const std::wstring& outputFile, const std::wstring& commandLine,
                                           const wchar_t* environment = nullptr, DWORD creationFlags = 0);
// Starts a program and waits until `ready` holds; a program that is not
// ready in time is ended, and the handles come back empty.
tlvr::ProcessHandles StartAndWaitFor(const std::wstring& commandLine, const std::function<bool()>& ready,
                                     DWORD timeoutMs, const wchar_t* environment = nullptr);
// The exit code, or kTimedOut after terminating the process.
constexpr DWORD kTimedOut = 0xFFFFFFFE;
DWORD WaitExit(tlvr::ProcessHandles& process, DWORD timeoutMs);
// Starts a program, waits for its end and returns its exit code.
DWORD Run(const std::wstring& commandLine, DWORD timeoutMs = 60000);
// Runs a program with its standard error in a file; returns the exit code.
DWORD RunCapturingErrors(const std::wstring& commandLine, std::string& errors);

bool ProcessRunning(DWORD processId);
// Ends a process with that exit code; true when it was still running.
bool EndProcess(DWORD processId, UINT exitCode);
// The processes of that file name running right now.
std::vector<DWORD> ProcessesNamed(const wchar_t* name);
// Their count (-1 when the processes cannot be listed).
int RunningPrograms(const wchar_t* name);
// The processes of that file name that `parent` started.
std::vector<DWORD> ChildrenNamed(const wchar_t* name, DWORD parent);
// Ends every running program of one of these file names (saying so when `say`).
void EndPrograms(std::initializer_list<const wchar_t*> names, bool say);
// Ends every process of the programs under test and of the helpers still running.
void EndLeftoverPrograms();
// Ends the processes of every top-level window of that class.
void EndWindowsOfClass(const std::wstring& windowClass);

// The threads the process runs right now (0 when it cannot be seen).
long ThreadCount(DWORD processId);
// An agent's thread count when idle, read once the threads it starts with
// (the look for jobs left behind by an earlier agent) have ended: an idle
// agent runs its main thread alone, so this waits (up to 10 s) for that.
long IdleThreadCount(DWORD processId);
// Waits until the process runs at most `count` threads: an agent's job
// threads have ended once it is back at its count when idle.
bool WaitForThreads(DWORD processId, long count, DWORD timeoutMs = 30000);

}  // namespace harness
