// What a running program holds: its handles by type, threads and private
// memory, read from outside, and read again until it is at rest.
#pragma once

#include <windows.h>

#include <map>
#include <string>

namespace harness {

struct AgentSample {
    long handles = -1;
    unsigned long long privateKb = 0;
    long threads = 0;
    // Handles to threads of the process's own that have ended.
    long endedThreads = 0;
    std::map<std::wstring, long> byType;
    ULONG_PTR highestHandle = 0;  // the largest handle value found
};

// The process's handles, counted by duplicating every handle value below
// `handleLimit` (GetProcessHandleCount reports 0 under Wine; each value tried
// costs a call to the Wine server, about 1.5 s for the default limit);
// `process` needs PROCESS_DUP_HANDLE, PROCESS_QUERY_INFORMATION and
// PROCESS_VM_READ.
constexpr ULONG_PTR kHandleValueLimit = 0x20000;
AgentSample SampleAgent(HANDLE process, ULONG_PTR handleLimit = kHandleValueLimit);

// How long a process may take to come to rest after its last job.
constexpr DWORD kRestLimit = 60000;

// The process at rest: two samples in a row agree, and it holds no handle to
// a thread of its own that has ended (it closes those in its own time:
// handles waiting for that are no leak, and a handle it never closes keeps it
// from rest). One that does not come to rest within kRestLimit is sampled as
// it is, and a line "<label> ... <when> ..." says so. With
// `endedThreadsAtRest`, handles of ended threads do not keep it from rest
// (they are counted in the sample all the same).
AgentSample SampleAtRest(HANDLE process, const char* label, const char* when, ULONG_PTR handleLimit = kHandleValueLimit,
                         bool endedThreadsAtRest = false);

}  // namespace harness
