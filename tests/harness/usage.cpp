/*
 * Reads from outside what another process holds. SampleAgent duplicates each possible handle value
 * into this process, groups the copies by object type, counts the target's own thread handles
 * whose threads have ended, and reads its committed memory. SampleAtRest repeats SampleAgent
 * through WaitFor until two samples in a row agree.
 */
#include "harness/usage.h"

#include "harness/processes.h"

#include <psapi.h>
#include <winternl.h>

#include <cstdio>

namespace harness {

AgentSample SampleAgent(HANDLE process, ULONG_PTR handleLimit) {
    AgentSample sample;
    sample.threads = ThreadCount(::GetProcessId(process));
    long count = 0;
    // Handle values are multiples of 4 and 0 is never one, so the default limit 0x20000 means
    // 32767 tries.
    for (ULONG_PTR value = 4; value < handleLimit; value += 4) {
        HANDLE copy = nullptr;
        if (::DuplicateHandle(process, reinterpret_cast<HANDLE>(value), ::GetCurrentProcess(), &copy, 0, FALSE,
                              DUPLICATE_SAME_ACCESS)) {
            ++count;
            sample.highestHandle = value;
            // A handle whose type query fails still counts toward `handles`, only not in `byType`.
            alignas(8) char type[512] = {};
            ULONG length = 0;
            const auto* info = reinterpret_cast<const PUBLIC_OBJECT_TYPE_INFORMATION*>(type);
            if (::NtQueryObject(copy, ObjectTypeInformation, type, sizeof type, &length) == 0 &&
                info->TypeName.Buffer) {
                std::wstring typeName(info->TypeName.Buffer, info->TypeName.Length / sizeof(wchar_t));
                // A zero wait that returns signalled means the thread has ended while the process
                // still holds its handle.
                if (typeName == L"Thread" && ::GetProcessIdOfThread(copy) == ::GetProcessId(process)) {
                    typeName += L"(own)";
                    sample.endedThreads += ::WaitForSingleObject(copy, 0) == WAIT_OBJECT_0;
                } else if (typeName == L"Thread") {
                    typeName += L"(other process)";
                }
                ++sample.byType[typeName];
            }
            ::CloseHandle(copy);
        }
    }
    sample.handles = count;
    // The committed private memory (PagefileUsage); Wine leaves the _EX
    // record's PrivateUsage empty.
    PROCESS_MEMORY_COUNTERS memory{};
    memory.cb = sizeof memory;
    // Bytes become whole KB, rounded down: 5000 bytes give 4; if the call fails `privateKb` stays
    // 0.
    if (::GetProcessMemoryInfo(process, &memory, sizeof memory)) sample.privateKb = memory.PagefileUsage / 1024;
    return sample;
}

AgentSample SampleAtRest(HANDLE process, const char* label, const char* when, ULONG_PTR handleLimit,
                         bool endedThreadsAtRest) {
    // The first sample is taken before polling, so even the first poll compares two consecutive
    // samples.
    AgentSample last = SampleAgent(process, handleLimit);
    AgentSample now = last;
    const bool rest = WaitFor(
        [&] {
            now = SampleAgent(process, handleLimit);
            // Memory is not compared, only handle and thread counts, plus ended-thread handles
            // unless those are allowed.
            const bool same = (endedThreadsAtRest || now.endedThreads == 0) && now.handles == last.handles &&
                              now.threads == last.threads;
            last = now;
            return same;
        },
        kRestLimit);
    // With kRestLimit of 60000 the line says 60 s; the last sample is returned either way.
    if (!rest)
        std::printf("%-12s the agent did not come to rest %s within %lu s (%ld handles of ended threads)\n", label,
                    when, kRestLimit / 1000, now.endedThreads);
    return now;
}

}  // namespace harness
