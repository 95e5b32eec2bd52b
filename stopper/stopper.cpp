#include "stopper.h"

#include "event_names.h"
#include "program.h"
#include "unique_handle.h"
#include "wide.h"

#include <windows.h>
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

    // Both namespaces: an agent in legacy mode uses the plain name.
    std::vector<UniqueKernelHandle> killEvents;
    for (bool legacy : {false, true}) {
        UniqueKernelHandle event(::OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, W(MakeEventNames(legacy, u"", 0).kill)));
        if (event && ::SetEvent(event.get())) killEvents.push_back(std::move(event));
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

}  // namespace tlvr
