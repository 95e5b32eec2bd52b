#include "stopper.h"

#include "event_names.h"
#include "job_store.h"
#include "known_folders.h"
#include "object_trust.h"
#include "program.h"
#include "unique_handle.h"
#include "wide.h"

#include <windows.h>
#include <aclapi.h>
#include <tlhelp32.h>

#include <string>
#include <vector>

namespace tlvr {
namespace {

constexpr DWORD kTerminateWaitMs = 5000;

bool SamePath(const std::u16string& a, const wchar_t* b, DWORD bLength) {
    return ::CompareStringOrdinal(W(a), static_cast<int>(a.size()), b, static_cast<int>(bLength), TRUE) == CSTR_EQUAL;
}

// The agents whose image is `agentPath`: agents installed elsewhere end on the
// kill event as well, but only ours hold the files the installer replaces.
std::vector<UniqueKernelHandle> FindAgents(const std::u16string& agentPath) {
    std::vector<UniqueKernelHandle> agents;
    UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return agents;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
        if (::CompareStringOrdinal(entry.szExeFile, -1, L"vpagent.exe", -1, TRUE) != CSTR_EQUAL) continue;
        UniqueKernelHandle process(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION,
                                                 FALSE, entry.th32ProcessID));
        if (!process) continue;
        wchar_t image[MAX_PATH * 2] = {};
        DWORD length = MAX_PATH * 2;
        if (!::QueryFullProcessImageNameW(process.get(), 0, image, &length)) continue;
        if (SamePath(agentPath, image, length)) agents.push_back(std::move(process));
    }
    return agents;
}

// Waits for every process until the common deadline; returns those still running.
std::vector<UniqueKernelHandle> WaitForEnd(std::vector<UniqueKernelHandle> processes, DWORD waitMs) {
    const ULONGLONG deadline = ::GetTickCount64() + waitMs;
    std::vector<UniqueKernelHandle> running;
    for (UniqueKernelHandle& process : processes) {
        const ULONGLONG now = ::GetTickCount64();
        const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
        if (::WaitForSingleObject(process.get(), left) != WAIT_OBJECT_0) running.push_back(std::move(process));
    }
    return running;
}

}  // namespace

int StopAgents(unsigned long waitMs) {
    const std::u16string agentPath = SiblingPath(u"vpagent.exe");
    std::vector<UniqueKernelHandle> agents = FindAgents(agentPath);

    // Both namespaces: an agent in legacy mode uses the plain name. Each
    // agent's own kill event too: an agent uses the machine's only when a
    // trusted account made it.
    std::vector<UniqueKernelHandle> killEvents;
    for (bool legacy : {false, true}) {
        const std::u16string kill = MakeEventNames(legacy, u"", 0).kill;
        UniqueKernelHandle event(::OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, W(kill)));
        if (event && ::SetEvent(event.get())) killEvents.push_back(std::move(event));
        for (const UniqueKernelHandle& agent : agents) {
            const UniqueKernelHandle own(
                ::OpenEventW(EVENT_MODIFY_STATE, FALSE, W(OwnKillEventName(kill, ::GetProcessId(agent.get())))));
            if (own) ::SetEvent(own.get());
        }
    }

    int result = kStopDone;
    std::vector<UniqueKernelHandle> running = WaitForEnd(std::move(agents), waitMs);
    if (!running.empty()) {
        // An agent whose main thread holds a message box open does not see the
        // kill event; its files must go all the same.
        for (UniqueKernelHandle& process : running) ::TerminateProcess(process.get(), 0);
        result = WaitForEnd(std::move(running), kTerminateWaitMs).empty() ? kStopTerminated : kStopFailed;
    }

    // The agents create the kill event manual-reset and never reset it: left
    // set while anyone still holds it, it would end the next agent at once.
    for (UniqueKernelHandle& event : killEvents) ::ResetEvent(event.get());
    return result;
}

namespace {

// Gives an existing object the access list of `sddl` (not inherited from above).
bool ApplyAccessList(const std::u16string& name, SE_OBJECT_TYPE type, const std::u16string& sddl) {
    SecurityFromText security;
    if (!MakeSecurity(sddl, security)) return false;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(security.descriptor.get(), &present, &dacl, &defaulted)) return false;
    std::u16string object = name;
    return ::SetNamedSecurityInfoW(W(object.data()), type,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   dacl, nullptr) == ERROR_SUCCESS;
}

void DeleteFilesIn(const std::u16string& folder) {
    WIN32_FIND_DATAW found;
    const UniqueFind find(::FindFirstFileW(W(folder + u"\\*"), &found));
    if (!find) return;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            ::DeleteFileW(W(folder + u"\\" + U16(found.cFileName)));
    } while (::FindNextFileW(find.get(), &found));
}

}  // namespace

int MakeJobStores() {
    LONG error = ERROR_SUCCESS;
    const UniqueKey shared = CreateJobKey(u"Shared", SharedJobKeySecurity(), KEY_READ, error);
    bool made = shared && ApplyAccessList(u"MACHINE\\" + JobStoreKeyPath(), SE_REGISTRY_KEY, JobStoreSecurity()) &&
                ApplyAccessList(u"MACHINE\\" + SharedJobKeyPath(), SE_REGISTRY_KEY, SharedJobKeySecurity());
    const std::u16string claims = ClaimsFolderPath();
    SecurityFromText security;
    made = made && !claims.empty() && MakeSecurity(ClaimsFolderSecurity(), security);
    if (made) {
        const std::u16string product = claims.substr(0, claims.find_last_of(u'\\'));
        (void)::CreateDirectoryW(W(product), nullptr);
        if (!::CreateDirectoryW(W(claims), security.get()))
            made = ::GetLastError() == ERROR_ALREADY_EXISTS &&
                   ApplyAccessList(claims, SE_FILE_OBJECT, ClaimsFolderSecurity());
    }
    return made ? kStopDone : kStopFailed;
}

int RemoveJobStores() {
    const LONG result = ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, W(JobStoreKeyPath()));
    bool removed = result == ERROR_SUCCESS || result == ERROR_FILE_NOT_FOUND;
    if (result == ERROR_SUCCESS) (void)::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, W(JobStoreKeyPath()), KEY_WOW64_64KEY, 0);
    const std::u16string claims = ClaimsFolderPath();
    if (!claims.empty()) {
        DeleteFilesIn(claims);
        removed = (::RemoveDirectoryW(W(claims)) || ::GetLastError() == ERROR_FILE_NOT_FOUND) && removed;
        // Its parent goes too when nothing else is left in it.
        (void)::RemoveDirectoryW(W(claims.substr(0, claims.find_last_of(u'\\'))));
    }
    return removed ? kStopDone : kStopFailed;
}

}  // namespace tlvr
