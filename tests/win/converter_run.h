// Runs of a converter process on a job, started as the agent starts it, with
// the most memory the process held while it ran.
#pragma once

#include "harness/files.h"
#include "harness/processes.h"
#include "converter.h"
#include "wide.h"

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <string>

namespace converter_run {

// The converter under test: this build's tlvrdisp.exe, or the program named
// by TALVERIN_CONVERTER_UNDER_TEST (another build's, to compare with).
inline std::wstring ConverterUnderTest() {
    wchar_t other[MAX_PATH] = {};
    const DWORD n = ::GetEnvironmentVariableW(L"TALVERIN_CONVERTER_UNDER_TEST", other, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::wstring(other, n) : harness::BinPath(L"tlvrdisp.exe");
}

// The most memory a converter run may take, whatever its pages hold.
constexpr SIZE_T kMemoryBound = SIZE_T{256} << 20;

// A job file of one page, as the printer side writes it.
inline void WriteOnePageJob(const std::wstring& job, const std::wstring& page) {
    harness::WriteFileBytes(
        job, "[Device]\r\nDeviceName=TALVERIN\r\n[EMF]\r\nCount=1\r\nFile0=" + harness::Narrow(page) + "\r\n");
}

// The process's resident memory at its highest so far (what the system had
// to give it), in bytes; 0 when it cannot be read.
inline SIZE_T PeakMemory(HANDLE process) {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!::K32GetProcessMemoryInfo(process, &counters, sizeof counters)) return 0;
    return counters.PeakWorkingSetSize;
}

struct Outcome {
    DWORD exitCode = harness::kTimedOut;
    SIZE_T peakBytes = 0;
    bool stoppedAbove = false;  // ended for holding more than it may
};

// Runs the converter on the job, reading its memory every 10 ms until it
// ends. A process that holds more than `stopAbove` bytes is ended there (the
// caller's bound is broken anyway, and the machine is spared the rest);
// one that runs longer than `timeoutMs` is ended as well.
inline Outcome RunMeasured(const std::wstring& converter, const std::wstring& job, SIZE_T stopAbove,
                           DWORD timeoutMs = 120000) {
    Outcome outcome;
    tlvr::ProcessHandles process = harness::StartProcess(harness::Quoted(converter) + L" " + job);
    if (!process.process) return outcome;
    const ULONGLONG start = ::GetTickCount64();
    while (::WaitForSingleObject(process.process.get(), 10) == WAIT_TIMEOUT) {
        outcome.peakBytes = std::max(outcome.peakBytes, PeakMemory(process.process.get()));
        if (outcome.peakBytes > stopAbove) {
            outcome.stoppedAbove = true;
            break;
        }
        if (::GetTickCount64() - start > timeoutMs) break;
    }
    outcome.exitCode = harness::WaitExit(process, 0);
    return outcome;
}

// The converter run on the job in this process (a child the test starts):
// after its `stopAt`-th step that leaves something on disk it writes that
// step's name into "<job file>.stopped" and stands there until the test ends
// it. A run that is not stopped writes the number of its steps into
// "<job file>.steps" and returns the converter's exit code.
inline int ConvertStopping(int stopAt, const std::wstring& jobFile) {
    tlvr::ConverterJob job;
    int steps = 0;
    job.afterStep = [&](std::u16string_view step) {
        if (++steps != stopAt) return;
        // Named once whole: the test reads it as soon as it is there.
        harness::WriteFileBytes(jobFile + L".stopping", harness::Narrow(std::wstring(tlvr::W(std::u16string(step)))));
        ::MoveFileExW((jobFile + L".stopping").c_str(), (jobFile + L".stopped").c_str(), MOVEFILE_REPLACE_EXISTING);
        ::Sleep(INFINITE);
    };
    const int code = tlvr::ConverterMain(job, tlvr::U16((L"tlvrdisp.exe " + jobFile).c_str()));
    harness::WriteFileBytes(jobFile + L".steps", std::to_string(steps));
    return code;
}

// The converter's code run on the job in this process, as a converter
// started again after one that was ended; returns its exit code.
inline int ConvertHere(const std::wstring& jobFile) {
    tlvr::ConverterJob job;
    return tlvr::ConverterMain(job, tlvr::U16((L"tlvrdisp.exe " + jobFile).c_str()));
}

}  // namespace converter_run
