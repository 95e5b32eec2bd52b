/*
 * Keeps which program is running, its caption and the settings read from HKLM, and provides small
 * registry and module-path helpers. SetProgram and ReadCommonSettings write the globals and the
 * getters only read them, so both are called at start-up before other threads read.
 */
#include "program.h"

#include "text.h"
#include "unique_handle.h"
#include "wide.h"

#include <vector>

namespace tlvr {
namespace {

ProgramKind g_kind = ProgramKind::Agent;
std::u16string g_caption;
// The defaults (log off, message mode 0, message 0) stay when the key or a value is missing.
CommonSettings g_settings;

}  // namespace

void SetProgram(ProgramKind kind) {
    g_kind = kind;
    g_caption = FormatText(kind == ProgramKind::Agent ? u"%s agent" : u"%s converter", {kProductWord});
}

ProgramKind CurrentProgram() noexcept { return g_kind; }
const std::u16string& Caption() noexcept { return g_caption; }
const CommonSettings& GetCommonSettings() noexcept { return g_settings; }

std::u16string SettingsKeyPath() { return FormatText(u"Software\\%s", {kProductWord}); }

// Example: `value` 0x11223344 and 2 stored bytes AA BB give 0x1122BBAA. Data longer than 4 bytes
// makes the query fail, and `value` is unchanged.
bool QueryDword(HKEY key, const wchar_t* name, std::uint32_t& value) noexcept {
    BYTE data[4];
    DWORD size = sizeof data;
    if (::RegQueryValueExW(key, name, nullptr, nullptr, data, &size) != ERROR_SUCCESS) return false;
    // Little-endian: shorter data replaces only the low-order bytes.
    for (DWORD i = 0; i < size; ++i) {
        value &= ~(0xFFu << (8 * i));
        value |= static_cast<std::uint32_t>(data[i]) << (8 * i);
    }
    return true;
}

bool QueryString(HKEY key, const wchar_t* name, std::size_t maxChars, std::u16string& value) {
    std::vector<wchar_t> buffer(maxChars + 1, L'\0');
    DWORD size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
    if (::RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS)
        return false;
    // The data need not carry its terminator; the buffer's last unit stays 0.
    const std::size_t units = size / sizeof(wchar_t);
    std::size_t length = 0;
    while (length < units && length < maxChars && buffer[length] != L'\0') ++length;
    if (length == maxChars && units > maxChars && buffer[maxChars] != L'\0') return false;
    value = U16(buffer.data(), length);
    return true;
}

void ReadCommonSettings() {
    const std::u16string path = SettingsKeyPath();
    UniqueKey key;
    // If the key cannot be opened, the defaults stay, and the notify message is still registered
    // below.
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, W(path), 0, KEY_READ, key.put()) == ERROR_SUCCESS) {
        (void)QueryDword(key.get(), L"Log", g_settings.log);
        (void)QueryDword(key.get(), L"Message Mode", g_settings.messageMode);
    }
    const std::u16string name = FormatText(u"%s_notify_message", {kProductWord});
    g_settings.notifyMessage = ::RegisterWindowMessageW(W(name));
}

std::u16string ModuleFilePath() {
    std::vector<wchar_t> buffer(MAX_PATH);
    // A result equal to the buffer size means the name was truncated, so the buffer doubles and
    // the call is tried again; 0 gives "".
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) return U16(buffer.data(), n);
        buffer.resize(buffer.size() * 2);
    }
}

std::u16string SiblingPath(std::u16string_view fileName) {
    std::u16string path = ModuleFilePath();
    const std::size_t slash = path.find_last_of(u'\\');
    // With no backslash the result is the bare file name.
    path.resize(slash == std::u16string::npos ? 0 : slash + 1);
    path.append(fileName);
    return path;
}

}  // namespace tlvr

namespace tlvr {

bool QueryLegacyMode() noexcept {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
#if defined(_MSC_VER)
#pragma warning(suppress : 4996)
#endif
    if (!::GetVersionExW(&info)) return false;
    // Any other major version, higher or lower, leaves legacy mode off.
    return info.dwMajorVersion == 4;
}

}  // namespace tlvr
