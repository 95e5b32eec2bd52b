// Fault points of the test tools that stand in for helpers and clients. The
// fault test arms a point by writing "<point>.arm" (holding an action word)
// into the folder named by TALVERIN_TEST_ARM_DIR, which the programs under
// test pass on to the tools they start. The first tool to reach that point
// claims the arm (a rename: only one can win), says where it stands in
// "<point>.held" ("<own pid> <other pid>") and then acts: most often it holds
// there until the test ends it, or sets its release event
// "TALVERIN_test_release_<own pid>". Without the variable, or with no arm
// there, nothing changes.
//
// A standing arm, "<point>.each", is not claimed: every tool that reaches the
// point acts on it, until the test removes it, and notes each visit as a
// line of "<point>.runs".
#pragma once

#include <windows.h>

#include <string>

namespace fault_arm {

inline std::wstring Directory() {
    wchar_t dir[MAX_PATH] = {};
    const DWORD n = ::GetEnvironmentVariableW(L"TALVERIN_TEST_ARM_DIR", dir, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::wstring(dir, n) : std::wstring();
}

// The armed action of the point ("" when it is not armed), claimed for this
// process alone.
inline std::wstring Claim(const wchar_t* point) {
    const std::wstring dir = Directory();
    if (dir.empty()) return {};
    const std::wstring arm = dir + L"\\" + point + L".arm";
    const std::wstring claimed = arm + L"." + std::to_wstring(::GetCurrentProcessId());
    if (!::MoveFileW(arm.c_str(), claimed.c_str())) return {};
    std::wstring action;
    HANDLE file = ::CreateFileW(claimed.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        char buffer[64] = {};
        DWORD read = 0;
        if (::ReadFile(file, buffer, sizeof buffer - 1, &read, nullptr))
            for (DWORD i = 0; i < read && buffer[i] > ' '; ++i) action.push_back(static_cast<wchar_t>(buffer[i]));
        ::CloseHandle(file);
    }
    ::DeleteFileW(claimed.c_str());
    return action.empty() ? L"hold" : action;
}

// The action of the point's standing arm ("" when there is none).
inline std::wstring Standing(const wchar_t* point) {
    const std::wstring dir = Directory();
    if (dir.empty()) return {};
    std::wstring action;
    HANDLE file = ::CreateFileW((dir + L"\\" + point + L".each").c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    char buffer[64] = {};
    DWORD read = 0;
    if (::ReadFile(file, buffer, sizeof buffer - 1, &read, nullptr))
        for (DWORD i = 0; i < read && buffer[i] > ' '; ++i) action.push_back(static_cast<wchar_t>(buffer[i]));
    ::CloseHandle(file);
    return action;
}

// Notes a visit of the point (a line with this process's id).
inline void NoteVisit(const wchar_t* point) {
    HANDLE file = ::CreateFileW((Directory() + L"\\" + point + L".runs").c_str(), FILE_APPEND_DATA, FILE_SHARE_READ,
                                nullptr, OPEN_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    const std::string line = std::to_string(::GetCurrentProcessId()) + "\n";
    DWORD written = 0;
    ::WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    ::CloseHandle(file);
}

// The release event of this process, made before the test can learn of it.
inline HANDLE ReleaseEvent() {
    static HANDLE event = ::CreateEventW(
        nullptr, TRUE, FALSE, (L"TALVERIN_test_release_" + std::to_wstring(::GetCurrentProcessId())).c_str());
    return event;
}

// Tells the test that this process stands at the point (with the process id
// of a child it may end instead, or 0).
inline void SayHeld(const wchar_t* point, DWORD otherProcessId = 0) {
    (void)ReleaseEvent();
    const std::wstring dir = Directory();
    const std::wstring held = dir + L"\\" + point + L".held";
    const std::wstring temporary = held + L".tmp";
    const std::string text = std::to_string(::GetCurrentProcessId()) + " " + std::to_string(otherProcessId) + "\n";
    HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(file);
    ::MoveFileExW(temporary.c_str(), held.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// Stands at the point until the test ends this process or releases it.
inline void HoldHere(const wchar_t* point) {
    SayHeld(point);
    ::WaitForSingleObject(ReleaseEvent(), INFINITE);
}

}  // namespace fault_arm
