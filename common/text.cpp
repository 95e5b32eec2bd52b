/*
 * Provides a small printf-like formatter for %s, %d and %u with an optional 0 flag and width. It
 * also limits text to a line length without splitting a surrogate pair, and builds the
 * time-stamped log line. UTF-8 and UTF-16 converters replace every ill-formed sequence with
 * U+FFFD. FormatLine, FormatLogLine and SystemErrorText's caller all rely on CutToFit for their
 * limits.
 */
#include "text.h"

namespace tlvr {
namespace {

void AppendNumber(std::u16string& out, std::int64_t value, bool zeroPad, std::size_t width) {
    char16_t digits[24];
    std::size_t count = 0;
    // Work on the magnitude as unsigned so that the most negative value is fine.
    const bool negative = value < 0;
    // Two's-complement negation in unsigned arithmetic: INT64_MIN becomes 9223372036854775808
    // without overflow.
    std::uint64_t magnitude = negative ? (~static_cast<std::uint64_t>(value) + 1) : static_cast<std::uint64_t>(value);
    do {
        digits[count++] = static_cast<char16_t>(u'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    const std::size_t length = count + (negative ? 1 : 0);
    // The width counts the sign. For -42 and width 5, zero padding gives "-0042" and space padding
    // gives "  -42".
    const std::size_t padding = width > length ? width - length : 0;
    if (negative && zeroPad) out.push_back(u'-');
    out.append(padding, zeroPad ? u'0' : u' ');
    if (negative && !zeroPad) out.push_back(u'-');
    while (count > 0) out.push_back(digits[--count]);
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void AppendCodePoint(std::u16string& out, char32_t cp) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

}  // namespace

std::u16string FormatText(std::u16string_view format, std::initializer_list<FormatArg> args) {
    std::u16string out;
    out.reserve(format.size() + 32);
    const FormatArg* next = args.begin();
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char16_t c = format[i];
        // A '%' that ends the format is copied as it is.
        if (c != u'%' || i + 1 >= format.size()) {
            out.push_back(c);
            continue;
        }
        std::size_t j = i + 1;
        if (format[j] == u'%') {
            out.push_back(u'%');
            i = j;
            continue;
        }
        bool zeroPad = false;
        if (format[j] == u'0') {
            zeroPad = true;
            ++j;
        }
        std::size_t width = 0;
        // Digits stop once the width reaches 1000. A longer run leaves a digit where the letter
        // should be, and the whole spec is then kept as text.
        while (j < format.size() && format[j] >= u'0' && format[j] <= u'9' && width < 1000) {
            width = width * 10 + static_cast<std::size_t>(format[j] - u'0');
            ++j;
        }
        if (j >= format.size() || (format[j] != u's' && format[j] != u'd' && format[j] != u'u')) {
            // Not a conversion this formatter knows: keep the text as written.
            out.append(format.substr(i, j - i));
            // The next pass starts at index j, so the character that ended the spec is handled
            // normally.
            i = j - 1;
            continue;
        }
        // When the arguments run out, a conversion writes nothing; extra arguments are ignored.
        // The letter does not choose the kind: a number goes through AppendNumber and a text is
        // appended, whatever the letter.
        if (next != args.end()) {
            if (next->kind == FormatArg::Kind::Number) {
                AppendNumber(out, next->number, zeroPad, width);
            } else {
                // Text is right-aligned with spaces; the 0 flag does not apply to it.
                if (next->text.size() < width) out.append(width - next->text.size(), u' ');
                out.append(next->text);
            }
            ++next;
        }
        i = j;
    }
    return out;
}

std::u16string FormatLine(std::u16string_view format, std::initializer_list<FormatArg> args) {
    std::u16string line = FormatText(format, args);
    if (line.size() > kMaxLineChars) line.resize(CutToFit(line, kMaxLineChars).size());
    return line;
}

std::u16string NumberText(std::int64_t n) {
    std::u16string out;
    AppendNumber(out, n, false, 0);
    return out;
}

std::u16string_view CutToFit(std::u16string_view text, std::size_t maxUnits) {
    if (text.size() <= maxUnits) return text;
    std::size_t cut = maxUnits;
    // Example: with maxUnits 3, a high surrogate at index 2 and a low one at 3, the cut moves to
    // 2.
    if (cut > 0 && IsHighSurrogate(text[cut - 1]) && IsLowSurrogate(text[cut])) --cut;
    return text.substr(0, cut);
}

std::u16string FormatLogLine(const LogTime& t, std::u16string_view text) {
    std::u16string line = FormatText(u"%d-%02d-%02d %02d:%02d:%02d.%03d:\t",
                                     {t.year, t.month, t.day, t.hour, t.minute, t.second, t.milliseconds});
    // Two units are kept for "\r\n", so the whole line stays within kMaxLineChars; if the stamp
    // already fills that room, the text is dropped.
    const std::size_t room = kMaxLineChars > line.size() + 2 ? kMaxLineChars - line.size() - 2 : 0;
    line.append(CutToFit(text, room));
    line.append(u"\r\n");
    return line;
}

std::u16string ReplaceAll(std::u16string_view text, std::u16string_view from, std::u16string_view to) {
    // An empty `from` would match at the same position forever, so the text is returned as it is.
    if (from.empty()) return std::u16string(text);
    std::u16string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        const std::size_t hit = text.find(from, pos);
        if (hit == std::u16string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        // Matches are taken left to right without overlap: "aaa" with "aa" replaces once.
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::u16string Utf8ToUtf16(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        std::size_t need;
        char32_t cp;
        char32_t min;
        // C0, C1 and F5 to FF are never valid lead bytes, and each of them becomes one U+FFFD.
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
            cp = b0 & 0x1F;
            min = 0x80;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            cp = b0 & 0x0F;
            min = 0x800;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            cp = b0 & 0x07;
            min = 0x10000;
        } else {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k <= need && i + k < bytes.size(); ++k) {
            const auto b = static_cast<unsigned char>(bytes[i + k]);
            if ((b & 0xC0) != 0x80) break;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (k <= need) {
            // Truncated or interrupted: the lead and the continuation bytes seen
            // so far form one ill-formed sequence.
            out.push_back(0xFFFD);
            // The byte that broke the sequence is not consumed, so it starts the next one. For
            // example, E2 82 41 gives U+FFFD followed by "A".
            i += k;
            continue;
        }
        i += k;
        // Overlong forms (E0 80 80 gives 0, below 0x800), values above 0x10FFFF and surrogate
        // values each become a single U+FFFD for the whole sequence.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(0xFFFD);
            continue;
        }
        AppendCodePoint(out, cp);
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A lone surrogate becomes U+FFFD, which is written as EF BF BD.
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        // Only ASCII letters are folded; every other unit must match exactly.
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x + 32);
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y + 32);
        if (x != y) return false;
    }
    return true;
}

std::u16string AsciiToUtf16(std::string_view ascii) {
    std::u16string out;
    out.reserve(ascii.size());
    // Each byte is widened as unsigned, so bytes 0x80 to 0xFF become U+0080 to U+00FF and not
    // negative values.
    for (char c : ascii) out.push_back(static_cast<unsigned char>(c));
    return out;
}

}  // namespace tlvr
