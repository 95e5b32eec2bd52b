// vpstop: the installer's helper. It ends every agent that runs from this
// installation, so that the installer can remove or replace the program
// files, and it makes (and at the uninstall removes) the job stores with
// their access lists: the jobs keys below HKLM\Software\TALVERIN and the
// claims folder below %ProgramData%\TALVERIN.
#pragma once

namespace tlvr {

// Exit codes of vpstop.exe (the installer logs them and goes on).
constexpr int kStopDone = 0;        // no agent of ours was left running; or the stores are made or removed
constexpr int kStopTerminated = 1;  // an agent ignored the kill events and was terminated
constexpr int kStopFailed = 2;      // an agent still runs; or a store could not be made or removed

// Sets the machine's kill event and each agent's own, waits up to `waitMs`
// for the agents that run from this program's directory to end, terminates
// those still there, and finally resets the machine's kill event so that an
// agent started later keeps running.
[[nodiscard]] int StopAgents(unsigned long waitMs);

// "--make-stores": the jobs key, its "Shared" key and the claims folder,
// with their access lists (an existing key or folder gets them anew).
[[nodiscard]] int MakeJobStores();
// "--remove-stores": removes them, jobs and claims with them.
[[nodiscard]] int RemoveJobStores();

}  // namespace tlvr
