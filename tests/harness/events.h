// Named events, and the names the programs give them in this user's session.
#pragma once

#include <windows.h>

#include <string>

namespace harness {

bool SetNamedEvent(const std::wstring& name);
bool EventExists(const std::wstring& name);
// Is the named event set right now?
bool EventSignalled(const std::wstring& name);

std::wstring CurrentUserName();
DWORD CurrentSession();
// The print event of this user's session (outside legacy mode).
std::wstring UserPrintEventName();
// The print event of another user's agent in this session.
std::wstring PrintEventOf(const std::wstring& user);

}  // namespace harness
