// Test helper for the installer test: reads what an installed program file
// and the running agents look like from inside Windows.
//
//   installprobe.exe version FILE...   one line per file:
//       FILE|fixed file version|FileVersion|ProductVersion|ProductName|FileDescription|CompanyName|LegalCopyright|manifest
//       where manifest lists what the application manifest holds: asInvoker,
//       win10 (the Windows 10/11 supportedOS entry), activeCodePage
//       (exit 1 when a file has no readable version resource)
//   installprobe.exe agents            one line "PID|image path" per running vpagent.exe
//   installprobe.exe window CLASS TITLE waits up to 20 s for that top-level window
//       (exit 1 when it does not appear)
//   installprobe.exe hold NAME SECONDS keeps the event NAME open for SECONDS
//       (exit 1 when no such event exists), as a process of the printer side may
//   installprobe.exe block NAME SECONDS takes the name NAME with a mutex for
//       SECONDS, so that an agent can neither create nor open its event
//       (exit 1 when the name is taken)
//
// Output is UTF-8 on stdout.
#include "unique_handle.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

void Print(const std::wstring& text) {
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

std::wstring StringValue(const std::vector<BYTE>& block, const wchar_t* name) {
    struct Translation {
        WORD language;
        WORD codePage;
    }* translations = nullptr;
    UINT size = 0;
    if (!::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translations),
                          &size) ||
        size < sizeof(Translation))
        return L"?";
    wchar_t path[128];
    std::swprintf(path, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translations[0].language, translations[0].codePage,
                  name);
    wchar_t* value = nullptr;
    if (!::VerQueryValueW(block.data(), path, reinterpret_cast<void**>(&value), &size) || !value) return L"?";
    return value;
}

struct LibraryTraits {
    using pointer = HMODULE;
    static pointer invalid() noexcept { return nullptr; }
    static void close(pointer h) noexcept { ::FreeLibrary(h); }
};

std::wstring ManifestFacts(const wchar_t* file) {
    const tlvr::UniqueHandle<LibraryTraits> module(
        ::LoadLibraryExW(file, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
    HRSRC resource = module ? ::FindResourceW(module.get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)) : nullptr;
    HGLOBAL loaded = resource ? ::LoadResource(module.get(), resource) : nullptr;
    const char* bytes = loaded ? static_cast<const char*>(::LockResource(loaded)) : nullptr;
    if (!bytes) return L"none";
    const std::string manifest(bytes, ::SizeofResource(module.get(), resource));
    std::wstring facts;
    const auto add = [&](const char* needle, const wchar_t* name) {
        if (manifest.find(needle) == std::string::npos) return;
        if (!facts.empty()) facts += L",";
        facts += name;
    };
    add("level=\"asInvoker\"", L"asInvoker");
    add("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", L"win10");
    add("activeCodePage>", L"activeCodePage");  // the element, not a comment naming it
    return facts;
}

int Version(int argc, wchar_t** argv) {
    int result = 0;
    for (int i = 2; i < argc; ++i) {
        DWORD ignored = 0;
        const DWORD size = ::GetFileVersionInfoSizeW(argv[i], &ignored);
        std::vector<BYTE> block(size);
        VS_FIXEDFILEINFO* fixed = nullptr;
        UINT fixedSize = 0;
        if (size == 0 || !::GetFileVersionInfoW(argv[i], 0, size, block.data()) ||
            !::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize) || !fixed) {
            Print(std::wstring(argv[i]) + L"|no version resource\n");
            result = 1;
            continue;
        }
        wchar_t number[64];
        std::swprintf(number, 64, L"%u.%u.%u.%u", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                      HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
        std::wstring line = std::wstring(argv[i]) + L"|" + number;
        for (const wchar_t* name :
             {L"FileVersion", L"ProductVersion", L"ProductName", L"FileDescription", L"CompanyName", L"LegalCopyright"})
            line += L"|" + StringValue(block, name);
        Print(line + L"|" + ManifestFacts(argv[i]) + L"\n");
    }
    return result;
}

int Agents() {
    tlvr::UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return 1;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
        if (::CompareStringOrdinal(entry.szExeFile, -1, L"vpagent.exe", -1, TRUE) != CSTR_EQUAL) continue;
        std::wstring image = L"?";
        const tlvr::UniqueKernelHandle process(
            ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
        wchar_t path[MAX_PATH * 2];
        DWORD length = MAX_PATH * 2;
        if (process && ::QueryFullProcessImageNameW(process.get(), 0, path, &length)) image.assign(path, length);
        Print(std::to_wstring(entry.th32ProcessID) + L"|" + image + L"\n");
    }
    return 0;
}

int Hold(const wchar_t* name, const wchar_t* seconds) {
    const tlvr::UniqueKernelHandle event(::OpenEventW(SYNCHRONIZE, FALSE, name));
    if (!event) return 1;
    Print(L"holding\n");
    ::Sleep(static_cast<DWORD>(std::wcstoul(seconds, nullptr, 10)) * 1000);
    return 0;
}

int Window(const wchar_t* windowClass, const wchar_t* title) {
    for (int i = 0; i < 200; ++i) {
        if (::FindWindowW(windowClass, title)) return 0;
        ::Sleep(100);
    }
    return 1;
}

int Block(const wchar_t* name, const wchar_t* seconds) {
    const tlvr::UniqueKernelHandle mutex(::CreateMutexW(nullptr, FALSE, name));
    if (!mutex || ::GetLastError() == ERROR_ALREADY_EXISTS) return 1;
    Print(L"blocking\n");
    ::Sleep(static_cast<DWORD>(std::wcstoul(seconds, nullptr, 10)) * 1000);
    return 0;
}

// The owner and access list of a key below HKLM, or of a file or folder, as SDDL.
int Access(const wchar_t* kind, const wchar_t* name) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring object = std::wstring(std::wcscmp(kind, L"key") == 0 ? L"MACHINE\\" : L"") + name;
    const SE_OBJECT_TYPE type = std::wcscmp(kind, L"key") == 0 ? SE_REGISTRY_KEY : SE_FILE_OBJECT;
    if (::GetNamedSecurityInfoW(object.data(), type, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return 1;
    const tlvr::UniqueLocal held(descriptor);
    wchar_t* text = nullptr;
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr))
        return 1;
    const tlvr::UniqueLocal textOwner(text);
    Print(std::wstring(text) + L"\n");
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"version") return Version(argc, argv);
    if (mode == L"agents") return Agents();
    if (mode == L"window" && argc == 4) return Window(argv[2], argv[3]);
    if (mode == L"hold" && argc == 4) return Hold(argv[2], argv[3]);
    if (mode == L"block" && argc == 4) return Block(argv[2], argv[3]);
    if (mode == L"access" && argc == 4) return Access(argv[2], argv[3]);
    std::fputs(
        "usage: installprobe version FILE... | agents | window CLASS TITLE | hold NAME SECONDS | block NAME SECONDS"
        " | access key|file NAME\n",
        stderr);
    return 2;
}
