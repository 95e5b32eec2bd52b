// The agent's process start with scripted failures of the system call.
#include "process_start.h"

#include <gtest/gtest.h>

#include <iterator>
#include <vector>

namespace {

// Errors the stand-in fails with, one per call; past the end it succeeds.
std::vector<DWORD> g_failures;
// Calls made to ScriptedCreateProcess in the current case. It is reset before each case, as
// g_pauses is.
int g_calls = 0;
int g_pauses = 0;

// Stands in for CreateProcessW. Call N fails with g_failures[N], which it also sets as the last
// error. Later calls succeed with duplicated handles of this process and thread, so StartProcess
// gets real handles to hold.
BOOL WINAPI ScriptedCreateProcess(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID,
                                  LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION info) {
    const size_t call = static_cast<size_t>(g_calls++);
    if (call < g_failures.size()) {
        ::SetLastError(g_failures[call]);
        return FALSE;
    }
    // Handles of our own stand in for the started process's.
    ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(), &info->hProcess, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
    ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &info->hThread, 0, FALSE,
                      DUPLICATE_SAME_ACCESS);
    info->dwProcessId = ::GetCurrentProcessId();
    return TRUE;
}

// Counts pauses instead of sleeping. Each case expects exactly one pause before each second call.
void WINAPI CountedPause(DWORD) { ++g_pauses; }

TEST(ProcessStartTest, ATransientFailureIsTriedOnceMore) {
    struct Case {
        std::vector<DWORD> failures;
        int calls;
        bool started;
        DWORD error;  // the last error after a failed start
    };
    // Only a first internal, out-of-memory or no-resources error leads to a second call, and that
    // second result is final. For example, {ERROR_NO_SYSTEM_RESOURCES, ERROR_FILE_NOT_FOUND} makes
    // 2 calls and ends with ERROR_FILE_NOT_FOUND. A first ERROR_FILE_NOT_FOUND or
    // ERROR_ACCESS_DENIED stops after one call.
    const Case cases[] = {
        {{}, 1, true, 0},
        {{ERROR_INTERNAL_ERROR}, 2, true, 0},
        {{ERROR_NOT_ENOUGH_MEMORY}, 2, true, 0},
        {{ERROR_INTERNAL_ERROR, ERROR_INTERNAL_ERROR}, 2, false, ERROR_INTERNAL_ERROR},
        {{ERROR_NO_SYSTEM_RESOURCES, ERROR_FILE_NOT_FOUND}, 2, false, ERROR_FILE_NOT_FOUND},
        {{ERROR_FILE_NOT_FOUND}, 1, false, ERROR_FILE_NOT_FOUND},
        {{ERROR_ACCESS_DENIED}, 1, false, ERROR_ACCESS_DENIED},
    };
    const tlvr::ProcessStartApi api{&ScriptedCreateProcess, &CountedPause};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        g_failures = c.failures;
        g_calls = 0;
        g_pauses = 0;
        tlvr::ProcessHandles started;
        const bool ok = tlvr::StartProcess(u"\"C:\\x.exe\" C:\\job.ini", false, started, api);
        // The error is read right after the start, before the checks below make other calls.
        const DWORD error = ::GetLastError();
        EXPECT_EQ(ok, c.started);
        EXPECT_EQ(g_calls, c.calls);
        EXPECT_EQ(g_pauses, c.calls - 1);
        EXPECT_EQ(static_cast<bool>(started.process), c.started);
        if (!c.started) {
            EXPECT_EQ(error, c.error);
        }
    }
}

}  // namespace
