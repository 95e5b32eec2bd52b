/*
 * Wraps named kernel events so tests can check, poll and set the events the programs create, and
 * builds the per-user, per-session print event name. Each call opens the event by name with only
 * the rights it needs and closes it again.
 */
#include "harness/events.h"

#include "unique_handle.h"

namespace harness {

bool SetNamedEvent(const std::wstring& name) {
    tlvr::UniqueKernelHandle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()));
    // False when no event of that name exists.
    return event && ::SetEvent(event.get());
}

bool EventExists(const std::wstring& name) {
    tlvr::UniqueKernelHandle event(::OpenEventW(SYNCHRONIZE, FALSE, name.c_str()));
    return static_cast<bool>(event);
}

bool EventSignalled(const std::wstring& name) {
    tlvr::UniqueKernelHandle event(::OpenEventW(SYNCHRONIZE, FALSE, name.c_str()));
    // A zero timeout only samples the state; a successful wait on an auto-reset event also resets
    // it.
    return event && ::WaitForSingleObject(event.get(), 0) == WAIT_OBJECT_0;
}

std::wstring CurrentUserName() {
    wchar_t buffer[256];
    DWORD size = 256;
    return ::GetUserNameW(buffer, &size) ? std::wstring(buffer) : std::wstring();
}

DWORD CurrentSession() {
    DWORD session = 0;
    ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
    // Stays 0 if the lookup fails.
    return session;
}

std::wstring UserPrintEventName() { return PrintEventOf(CurrentUserName()); }

std::wstring PrintEventOf(const std::wstring& user) {
    return L"Global\\" + user + L"_TALVERIN_printevent_SESSION" + std::to_wstring(CurrentSession());
}

}  // namespace harness
