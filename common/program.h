// Process-wide identity and common settings of either program. Set once at
// start-up on the main thread, read-only afterwards (safe for every thread).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "product.h"

namespace tlvr {

enum class ProgramKind { Agent, Converter };

// Forms the caption ("%s agent" / "%s converter") and remembers which program runs.
void SetProgram(ProgramKind kind);
[[nodiscard]] ProgramKind CurrentProgram() noexcept;
[[nodiscard]] const std::u16string& Caption() noexcept;

struct CommonSettings {
    std::uint32_t log = 0;          // "Log": non-zero turns the diagnostic log on
    std::uint32_t messageMode = 0;  // "Message Mode": 1 broadcasts reports instead of boxes
    UINT notifyMessage = 0;         // registered "%s_notify_message"
};

// Reads "Log" and "Message Mode" from HKLM\Software\TALVERIN and registers the
// notify message, whatever the key holds.
void ReadCommonSettings();
[[nodiscard]] const CommonSettings& GetCommonSettings() noexcept;
[[nodiscard]] inline bool LogSwitchOn() noexcept { return GetCommonSettings().log != 0; }
[[nodiscard]] inline bool MessageModeOn() noexcept { return GetCommonSettings().messageMode == 1; }

// "Software\TALVERIN"
[[nodiscard]] std::u16string SettingsKeyPath();

// Queries a value into a 32-bit number without looking at its type. Data of
// at most 4 bytes replaces the low-order bytes of `value`; longer data, a
// missing value or a failed read leave it alone and give false.
[[nodiscard]] bool QueryDword(HKEY key, const wchar_t* name, std::uint32_t& value) noexcept;

// Queries a string value of at most maxChars characters (terminator excluded).
// Data that does not fit counts as missing; the stored type is not examined.
[[nodiscard]] bool QueryString(HKEY key, const wchar_t* name, std::size_t maxChars, std::u16string& value);

// Full path of the running executable, and of a file in the same directory.
[[nodiscard]] std::u16string ModuleFilePath();
[[nodiscard]] std::u16string SiblingPath(std::u16string_view fileName);

}  // namespace tlvr

namespace tlvr {

// Legacy mode: the system reports major version 4 (a failed query leaves it off).
[[nodiscard]] bool QueryLegacyMode() noexcept;

}  // namespace tlvr
