// Platform-free rules of the delivery: command lines and message numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tlvr {

// The client's command line: a value with a blank that does not begin with a
// double quote is quoted as a whole; anything else is used unchanged.
[[nodiscard]] std::u16string ClientCommandLine(std::u16string_view clientApplication);

// Clipboard mode's message: below 0x8000 or above 0xBFFF (as a signed 32-bit
// number) becomes WM_APP (0x8000).
[[nodiscard]] std::uint32_t ClipboardMessageId(std::uint32_t messageId) noexcept;

// A helper's command line: its path (the agent's path with the file name
// replaced) in double quotes, one blank, the job path unquoted. Nothing when
// the line would not fit `maxChars` characters.
[[nodiscard]] std::optional<std::u16string> HelperCommandLine(std::u16string_view agentPath,
                                                              std::u16string_view helperName,
                                                              std::u16string_view jobPath, std::size_t maxChars);

// A process start that failed with this system error may well succeed a moment
// later (the system short of memory or resources, the program file locked for
// a moment, the internal error seen under load); any other error stays.
[[nodiscard]] bool IsTransientStartError(std::uint32_t error) noexcept;

// A bound in milliseconds written as decimal digits (1 to 9 of them).
[[nodiscard]] std::optional<std::uint32_t> ParseMilliseconds(std::u16string_view text) noexcept;

// How long the agent waits for the converter of a job of `pageCount` pages,
// in milliseconds, before it ends it.
[[nodiscard]] std::uint32_t ConverterTimeLimitMs(std::uint32_t pageCount) noexcept;

// The same for the preprocessor.
[[nodiscard]] std::uint32_t PreprocessorTimeLimitMs(std::uint32_t pageCount) noexcept;

// True for the exit codes with which the converter ends by itself (0, and 1
// after a failure it reported); any other code means it crashed or was ended.
[[nodiscard]] constexpr bool IsConverterCompletion(std::uint32_t exitCode) noexcept { return exitCode <= 1; }

// True for the exit code of a process that crashed or was ended from outside
// with a status code (an error-severity status: 0xC0000005 for an access
// violation, 0xC000013A for Ctrl+C). A client's own exit codes are its own
// business and may be anything else, so only these count as a failed start.
[[nodiscard]] constexpr bool IsAbnormalEnd(std::uint32_t exitCode) noexcept { return exitCode >= 0xC0000000u; }

// A number as "0x" and eight upper-case hexadecimal digits (exit codes and
// status values read best that way).
[[nodiscard]] std::u16string HexNumberText(std::uint32_t value);

}  // namespace tlvr
