// Platform-free text helpers shared by both programs: printf-style
// formatting of UTF-16 text, log-line layout, substitution and UTF-8
// decoding. No Windows headers here; UTF-16 is held as char16_t.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tlvr {

// Longest log line or message text, in UTF-16 code units, terminator excluded.
inline constexpr std::size_t kMaxLineChars = 1023;

// One argument of FormatText. Numbers print in decimal; text prints as is.
struct FormatArg {
    enum class Kind { Number, Text };
    Kind kind;
    std::int64_t number = 0;
    std::u16string_view text;

    FormatArg(int v) : kind(Kind::Number), number(v) {}
    FormatArg(unsigned v) : kind(Kind::Number), number(v) {}
    FormatArg(long v) : kind(Kind::Number), number(v) {}
    FormatArg(unsigned long v) : kind(Kind::Number), number(static_cast<std::int64_t>(v)) {}
    FormatArg(long long v) : kind(Kind::Number), number(v) {}
    FormatArg(std::u16string_view v) : kind(Kind::Text), text(v) {}
    FormatArg(const char16_t* v) : kind(Kind::Text), text(v ? std::u16string_view(v) : std::u16string_view()) {}
    FormatArg(const std::u16string& v) : kind(Kind::Text), text(v) {}
};

// printf-style formatting of wide text. Understands %s, %d, %u with an
// optional zero flag and width (%02d, %03d) and %%. Arguments are typed,
// so a mismatch cannot read garbage: a missing argument prints nothing.
[[nodiscard]] std::u16string FormatText(std::u16string_view format, std::initializer_list<FormatArg> args);

// FormatText cut to a line's capacity (kMaxLineChars).
[[nodiscard]] std::u16string FormatLine(std::u16string_view format, std::initializer_list<FormatArg> args);

// Decimal text of n ("%d").
[[nodiscard]] std::u16string NumberText(std::int64_t n);

// Cuts text to at most maxUnits code units without splitting a surrogate pair.
[[nodiscard]] std::u16string_view CutToFit(std::u16string_view text, std::size_t maxUnits);

// Calendar time of a log line (UTC).
struct LogTime {
    int year, month, day, hour, minute, second, milliseconds;
};

// "%d-%02d-%02d %02d:%02d:%02d.%03d:\t%s\r\n". A text too long for the line
// is cut so that the whole line, CR LF included, holds kMaxLineChars units.
[[nodiscard]] std::u16string FormatLogLine(const LogTime& time, std::u16string_view text);

// Replaces every occurrence of `from`, scanning left to right, occurrences
// not overlapping. An empty `from` leaves the text unchanged.
[[nodiscard]] std::u16string ReplaceAll(std::u16string_view text, std::u16string_view from, std::u16string_view to);

// Decodes UTF-8. Each ill-formed sequence (stray continuation byte, overlong
// form, surrogate, value above U+10FFFF, truncated sequence) becomes one U+FFFD.
[[nodiscard]] std::u16string Utf8ToUtf16(std::string_view bytes);

// Encodes UTF-16 as UTF-8; an unpaired surrogate becomes U+FFFD.
[[nodiscard]] std::string Utf16ToUtf8(std::u16string_view text);

// Equality ignoring the case of the ASCII letters only.
[[nodiscard]] bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b);

// ASCII text as UTF-16 (for literals that tests and callers build at run time).
[[nodiscard]] std::u16string AsciiToUtf16(std::string_view ascii);

}  // namespace tlvr
