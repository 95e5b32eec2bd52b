// The helper programs beside the agent: preprocessor, progress indicator, converter.
#pragma once

#include "unique_handle.h"

#include <windows.h>

#include <cstdint>
#include <string>

namespace tlvr {

class JobJournal;
struct JobFacts;

// Waits until the started process has a top-level window that answers
// messages: 0 then, WAIT_TIMEOUT after timeoutMs, WAIT_FAILED when the
// process ended first.
[[nodiscard]] DWORD WaitForInputReady(HANDLE process, DWORD processId, DWORD timeoutMs);
// A bound in milliseconds: `bound`, or the value of the environment variable
// `name` when it holds one (test runs shorten bounds through the environment
// of the agent they start).
[[nodiscard]] DWORD BoundFromEnvironment(const wchar_t* name, DWORD bound);

// Each helper is noted in the job's journal (where there is one) before it
// may run.

// `facts` are those of the job file as the helper finds it.

// Runs preprocess.exe and waits for it, up to the bound for the job's page
// count; one still running then is ended and reported (0xF010 with
// ERROR_TIMEOUT), and counts as having ended. False when it cannot be started
// (the job file is then as it was).
[[nodiscard]] bool RunPreprocessor(const std::u16string& jobFile, const JobFacts& facts, JobJournal* journal);
// Starts progress.exe; its process handle, or none.
[[nodiscard]] UniqueKernelHandle StartProgressIndicator(const std::u16string& jobFile, JobJournal* journal);
// Runs tlvrdisp.exe and waits for it; true when it ended by itself with
// exit code 0 or 1 (its own failures are reported by itself). When it cannot
// be started it reports 0xF010, deletes the job description file and returns
// false. A converter still running after the bound for the job's page count
// is ended and reported (0xF010 with ERROR_TIMEOUT); one that ends with any
// other exit code (a crash, or ended by someone) is reported (0xF010 with
// ERROR_PROCESS_ABORTED). Both return false and leave the job file and its
// pages in place.
[[nodiscard]] bool RunConverter(const std::u16string& jobFile, const JobFacts& facts, JobJournal* journal);
// The same with the bound given in milliseconds.
[[nodiscard]] bool RunConverterWithin(const std::u16string& jobFile, const JobFacts& facts, std::uint32_t limitMs,
                                      JobJournal* journal);
// Asks the progress indicator's window to close and releases the handle.
void CloseProgressIndicator(UniqueKernelHandle process);

}  // namespace tlvr
