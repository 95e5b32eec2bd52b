// The agent under test: started and waited for until it is ready, ended
// through its kill event, and the settings that tests of it start from.
#pragma once

#include "harness/processes.h"

#include <string>

namespace harness {

// The real agent (or a copy of it), started and waited for until its print
// event is there; empty handles when it did not get that far in 15 s.
tlvr::ProcessHandles StartAgentProcess(const std::wstring& agentPath = BinPath(L"vpagent.exe"));
// Ends it through the kill event; false when it did not end within 15 s (it
// is terminated then).
bool StopAgentProcess(tlvr::ProcessHandles& agent);
// The real agent as if another user ran it (Wine takes the user name from
// WINEUSERNAME); its print event is PrintEventOf(user).
tlvr::ProcessHandles StartAgentAs(const std::wstring& user);

// Settings for tests of whole jobs: fresh settings and log, the log on,
// message mode, text output, no preprocessor, no sample client running, and
// the sample client in command-line mode recording what it receives in
// `record` (emptied).
void DeliverToRecordingClient(const std::wstring& record);

// Settings for tests of the pickup and the hand-over alone: fresh settings
// and log, the log on, no message boxes, a client that is never started, and
// a stand-in preprocessor that cancels every job. Returns a fresh job
// directory of the given name. EndJobsAtPreprocessorUndo puts it all back.
std::wstring EndJobsAtPreprocessor(const std::wstring& jobDirectory);
void EndJobsAtPreprocessorUndo();

}  // namespace harness
