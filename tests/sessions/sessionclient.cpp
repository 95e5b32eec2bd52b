// sessionclient.exe: the client application of the sessions test. An agent
// starts it for each job (command-line mode); it appends one line to the
// record file, "<agent> <tick> <job file>", with the process id of the agent
// that started it and the system's tick count in ms, and ends. The agent is
// named by its process, not by the user the client runs as: under Wine a
// client started by an agent that runs as another user (WINEUSERNAME) is
// told the user of the Wine server again.
//
//   sessionclient.exe RECORD JOB FILE
//
// RECORD may be quoted; JOB FILE is the rest of the command line (the agent
// appends it unquoted).
#include "command_line.h"
#include "record_line.h"
#include "session_tally.h"
#include "unique_handle.h"

#include <tlhelp32.h>
#include <windows.h>

#include <string>

namespace {

std::string Utf8(const std::wstring& text) {
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The process that started this one; 0 when it cannot be told.
DWORD ParentProcessId() {
    const DWORD self = ::GetCurrentProcessId();
    tlvr::UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return 0;
    DWORD parent = 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more && !parent;
         more = ::Process32NextW(snapshot.get(), &entry))
        if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
    return parent;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const std::wstring rest = JobPathFromCommandLine();
    std::wstring record, jobFile;
    if (!rest.empty() && rest[0] == L'"') {
        const size_t end = rest.find(L'"', 1);
        if (end == std::wstring::npos) return 2;
        record = rest.substr(1, end - 1);
        jobFile = rest.substr(end + 1);
    } else {
        const size_t end = rest.find(L' ');
        if (end == std::wstring::npos) return 2;
        record = rest.substr(0, end);
        jobFile = rest.substr(end);
    }
    jobFile.erase(0, jobFile.find_first_not_of(L' '));
    const DWORD agent = ParentProcessId();
    if (record.empty() || jobFile.empty() || !agent) return 2;
    return record_line::Append(record, sessions::RecordLine(std::to_string(agent), ::GetTickCount64(), Utf8(jobFile)))
               ? 0
               : 1;
}
