// Notifications and error reports: logged, then shown in a system-modal box
// or, in message mode, broadcast as "TALVERIN_notify_message" (code, error).
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tlvr {

inline constexpr UINT kReportStyle = MB_SYSTEMMODAL;  // 0x1000: OK button, no icon

// The agent installs its language-file lookup here at start-up; without one,
// Notify shows the caller's text unchanged (the converter).
using MessageTextLookup = std::optional<std::u16string> (*)(std::uint32_t code);
void SetMessageTextLookup(MessageTextLookup lookup) noexcept;

// At most one box of each code is on the screen at a time, so that a flood of
// one fault never piles up boxes. A report whose code has a box open waits
// until it is closed (WaitTurn), or is only logged (SkipIfShown: a report
// that repeats one the user is reading already). Reserved: the caller took
// the code's place with ReserveBox, so that a repeat made before this
// report's box opens is only logged too.
enum class BoxPolicy { WaitTurn, SkipIfShown, Reserved };

// Takes the place of the code's box for a report still to be made; false when
// a box of that code is on the screen or reserved. A reservation ends with
// the report made with BoxPolicy::Reserved, or with ReleaseBox.
[[nodiscard]] bool ReserveBox(std::uint32_t code);
void ReleaseBox(std::uint32_t code);

// Returns the box's answer, 1 after a broadcast, 0 when the box was skipped.
int Notify(std::u16string_view text, std::uint32_t code, HWND owner = nullptr, UINT style = kReportStyle,
           BoxPolicy policy = BoxPolicy::WaitTurn);

// An error number of 0 takes the calling thread's last error; when that is 0
// too, the caller's text is reported alone (no error line; a broadcast
// carries 0). Never translated.
int ReportError(std::u16string_view text, std::uint32_t code, DWORD error, HWND owner = nullptr,
                UINT style = kReportStyle, BoxPolicy policy = BoxPolicy::WaitTurn);

// The system's text for an error number, at most 511 characters; empty when
// the system has none.
[[nodiscard]] std::u16string SystemErrorText(DWORD error);

}  // namespace tlvr
