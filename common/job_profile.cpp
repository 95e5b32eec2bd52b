/*
 * Reads an INI-style job description from raw bytes the way the platform's profile functions read
 * one, and writes edited copies that keep every untouched byte. The constructor detects the
 * encoding from a byte order mark and splits the bytes into Line records, each holding byte
 * offsets and a parsed section header or key name and value. The lookups (String, Number,
 * FileKeys, ListedFileKeysEnd) find a section's lines through SectionLines and compare names with
 * SameName. Edited walks the same lines to copy, replace, drop or append text, producing new text
 * through Encode. The ProfileCodec decodes and encodes 8-bit text; without it such lines read as
 * empty.
 */
#include "job_profile.h"

namespace tlvr {
namespace {

// The characters Trimmed strips from both ends of names, values and whole lines.
bool IsProfileBlank(char16_t c) noexcept { return (c >= 0x09 && c <= 0x0D) || c == 0x1A || c == 0x20; }

std::u16string_view Trimmed(std::u16string_view text) noexcept {
    std::size_t begin = 0, end = text.size();
    while (begin < end && IsProfileBlank(text[begin])) ++begin;
    while (end > begin && IsProfileBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// A name or value as the platform's string functions see it: up to its
// first null.
std::u16string_view UpToNull(std::u16string_view text) noexcept { return text.substr(0, text.find(u'\0')); }

// The platform compares names without regard to the case of A to Z; no
// other character stands for a letter (the Kelvin sign is no k).
char16_t Lowered(char16_t c) noexcept { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// The stored name is cut at its first null and the sought one trimmed. They match only when their
// lengths then agree and every unit is equal once A to Z are folded.
bool SameName(std::u16string_view stored, std::u16string_view sought) noexcept {
    stored = UpToNull(stored);
    sought = Trimmed(sought);
    if (stored.size() != sought.size()) return false;
    for (std::size_t i = 0; i < stored.size(); ++i)
        if (Lowered(stored[i]) != Lowered(sought[i])) return false;
    return true;
}

// The platform's copy of a value into a buffer of `capacity` units: a value
// in matching quotes loses them, but only where the closing quote fits.
std::u16string CopyOut(std::u16string_view value, std::size_t capacity) {
    if (capacity == 0) return {};
    value = UpToNull(value);
    bool quoted = false;
    // A lone quote character is not a quoted value and is copied as it stands.
    if (!value.empty() && (value[0] == u'\'' || value[0] == u'"') && value.size() > 1 && value.back() == value[0]) {
        quoted = true;
        value.remove_prefix(1);
    }
    // Example: value 'abc' with capacity 30 loses the opening quote, out becomes abc' and the
    // closing quote is popped, leaving abc. With capacity 3, out is ab; the quote never fit and
    // nothing more is dropped.
    std::u16string out(value.substr(0, capacity - 1));
    if (quoted && capacity >= value.size() && !out.empty()) out.pop_back();
    return out;
}

// "File" and the decimal index as the platform writes it: no sign, no
// leading zero.
std::optional<std::uint32_t> FileKeyIndex(std::u16string_view name) noexcept {
    name = UpToNull(name);
    // Five to fourteen units means File followed by one to ten characters; File alone is no file
    // key.
    if (name.size() < 5 || name.size() > 14) return std::nullopt;
    static constexpr char16_t kFile[] = u"file";
    for (std::size_t i = 0; i < 4; ++i)
        if (Lowered(name[i]) != kFile[i]) return std::nullopt;
    const std::u16string_view digits = name.substr(4);
    // File0 is index 0, but File01 is refused.
    if (digits.size() > 1 && digits[0] == u'0') return std::nullopt;
    std::uint64_t index = 0;
    for (const char16_t c : digits) {
        if (c < u'0' || c > u'9') return std::nullopt;
        index = index * 10 + static_cast<std::uint64_t>(c - u'0');
    }
    // Ten digits can exceed 32 bits: File4294967296 is refused.
    if (index > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(index);
}

}  // namespace

// Only the three byte order marks are recognised. Anything else, a file without a mark included,
// is read as 8-bit Ansi text, and markBytes tells the caller how many leading bytes the mark took.
ProfileEncoding DetectProfileEncoding(std::string_view bytes, std::size_t& markBytes) noexcept {
    markBytes = 0;
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        markBytes = 3;
        return ProfileEncoding::Utf8;
    }
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
        markBytes = 2;
        return ProfileEncoding::Utf16Le;
    }
    if (bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF') {
        markBytes = 2;
        return ProfileEncoding::Utf16Be;
    }
    return ProfileEncoding::Ansi;
}

// Leading units up to the space are skipped and one sign is taken. A 0 followed by lowercase b, o
// or x picks base 2, 8 or 16, and digits are read until the first unit that is no digit of that
// base; the total wraps modulo 2^32. "0x1F" gives 31 and "12abc" gives 12.
std::uint32_t ProfileNumber(std::u16string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size() && text[i] <= u' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    std::uint32_t base = 10;
    // The prefix needs a unit after the 0, and a capital X leaves base 10, so "0X1F" reads 0.
    if (i + 1 < text.size() && text[i] == u'0') {
        const char16_t prefix = text[i + 1];
        base = prefix == u'b' ? 2 : prefix == u'o' ? 8 : prefix == u'x' ? 16 : 10;
        if (base != 10) i += 2;
    }
    std::uint32_t total = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text[i];
        std::uint32_t digit = 99;
        if (c >= u'0' && c <= u'9') digit = c - u'0';
        else if (c >= u'A' && c <= u'Z') digit = c - u'A' + 10;
        else if (c >= u'a' && c <= u'z') digit = c - u'a' + 10;
        if (digit >= base) break;
        total = total * base + digit;
    }
    // A minus sign wraps rather than saturates: "-5" gives 4294967291.
    return negative ? 0u - total : total;
}

JobProfile::JobProfile(std::string bytes, const ProfileCodec& codec) : bytes_(std::move(bytes)), codec_(codec) {
    encoding_ = DetectProfileEncoding(bytes_, mark_);
    const bool wide = encoding_ == ProfileEncoding::Utf16Le || encoding_ == ProfileEncoding::Utf16Be;
    const std::size_t unit = wide ? 2 : 1;
    // A last odd byte of a UTF-16 file is no character.
    const std::size_t size = wide ? mark_ + (bytes_.size() - mark_) / 2 * 2 : bytes_.size();
    auto unitAt = [&](std::size_t at) -> char16_t {
        const auto* b = reinterpret_cast<const unsigned char*>(bytes_.data()) + at;
        if (!wide) return b[0];
        return encoding_ == ProfileEncoding::Utf16Le ? static_cast<char16_t>(b[0] | b[1] << 8)
                                                     : static_cast<char16_t>(b[0] << 8 | b[1]);
    };
    auto isBreak = [](char16_t c) { return c == u'\r' || c == u'\n'; };
    std::size_t at = mark_;
    while (at < size) {
        Line line;
        line.begin = at;
        while (at < size && !isBreak(unitAt(at))) at += unit;
        const std::size_t textEnd = at;
        while (at < size && isBreak(unitAt(at))) at += unit;
        line.end = at == size ? bytes_.size() : at;
        // Each line is decoded apart: a line break never falls inside a
        // character of an 8-bit encoding.
        std::u16string text;
        if (wide) {
            text.reserve((textEnd - line.begin) / 2);
            for (std::size_t u = line.begin; u < textEnd; u += 2) text.push_back(unitAt(u));
        } else if (codec_.decode) {
            text = codec_.decode(encoding_, std::string_view(bytes_).substr(line.begin, textEnd - line.begin));
        }
        // Edited uses this to know whether a copied line already ends its own line.
        line.broken = textEnd != at;
        const std::u16string_view trimmed = Trimmed(text);
        const std::size_t close = trimmed.rfind(u']');
        if (trimmed.empty()) {
            // Kept for its bytes; never a section or a key.
        } else if (trimmed[0] == u'[' && close != std::u16string_view::npos) {
            line.header = true;
            line.name = std::u16string(Trimmed(trimmed.substr(1, close - 1)));
        } else if (const std::size_t equals = trimmed.find(u'='); equals != std::u16string_view::npos) {
            line.name = std::u16string(Trimmed(trimmed.substr(0, equals)));
            line.value = std::u16string(Trimmed(trimmed.substr(equals + 1)));
        } else {
            // A line without '=' gets a name but no value. String reads it as empty and lets it
            // hide a later line with the same key, and FileKeys takes it as an empty entry.
            line.name = std::u16string(trimmed);
        }
        lines_.push_back(std::move(line));
    }
}

// Only the first header with a matching name counts, and later sections of the same name are never
// read. The pair is the header's index and one past the section's last line, which is the next
// header or the end of lines_.
std::optional<std::pair<std::size_t, std::size_t>> JobProfile::SectionLines(std::u16string_view name) const {
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (!lines_[i].header || !SameName(lines_[i].name, name)) continue;
        std::size_t end = i + 1;
        while (end < lines_.size() && !lines_[end].header) ++end;
        return std::make_pair(i, end);
    }
    return std::nullopt;
}

std::u16string JobProfile::String(std::u16string_view section, std::u16string_view key, std::size_t capacity) const {
    const auto lines = SectionLines(section);
    // A missing section or a blank key reads as empty, like a missing key.
    if (!lines || Trimmed(key).empty()) return {};
    for (std::size_t i = lines->first + 1; i < lines->second; ++i) {
        const Line& line = lines_[i];
        // The first line of the section that carries the key decides, even one without a value.
        if (line.name.empty() || !SameName(line.name, key)) continue;
        return line.value ? CopyOut(*line.value, capacity) : std::u16string();
    }
    return {};
}

std::uint32_t JobProfile::Number(std::u16string_view section, std::u16string_view key) const {
    // The platform reads a number into a buffer of 30 units.
    const std::u16string text = String(section, key, 30);
    return text.empty() ? 0 : ProfileNumber(text);
}

std::map<std::uint32_t, std::u16string> JobProfile::FileKeys(std::u16string_view section, std::size_t capacity) const {
    std::map<std::uint32_t, std::u16string> keys;
    const auto lines = SectionLines(section);
    if (!lines) return keys;
    for (std::size_t i = lines->first + 1; i < lines->second; ++i) {
        const Line& line = lines_[i];
        const std::optional<std::uint32_t> index = FileKeyIndex(line.name);
        // The first key of a name is the one a reader sees, '=' or not.
        if (index && keys.count(*index) == 0) keys.emplace(*index, line.value ? CopyOut(*line.value, capacity) : u"");
    }
    return keys;
}

// Unlike FileKeyIndex, this allows leading zeros (File007 counts as 7) and counts only lines that
// have '='. The result is one past the greatest index, so File0 and File3 give 4, and a section
// without File keys gives 0.
std::uint32_t JobProfile::ListedFileKeysEnd(std::u16string_view section) const {
    const auto lines = SectionLines(section);
    if (!lines) return 0;
    std::uint32_t end = 0;
    for (std::size_t i = lines->first + 1; i < lines->second; ++i) {
        const Line& line = lines_[i];
        if (!line.value) continue;
        const std::u16string_view name = UpToNull(line.name);
        // The listing is a run of names each ended by a null: an empty one
        // reads as its end.
        if (name.empty()) break;
        // The same length limits as FileKeyIndex: File with one to ten characters after it.
        if (name.size() < 5 || name.size() > 14 || !SameName(name.substr(0, 4), u"File")) continue;
        std::uint64_t index = 0;
        bool digits = true;
        for (std::size_t d = 4; d < name.size() && digits; ++d) {
            if (name[d] < u'0' || name[d] > u'9') digits = false;
            else index = index * 10 + static_cast<std::uint64_t>(name[d] - u'0');
        }
        // An index below 0xFFFFFFFF keeps index + 1 within 32 bits.
        if (digits && index < 0xFFFFFFFFu && index + 1 > end) end = static_cast<std::uint32_t>(index + 1);
    }
    return end;
}

// UTF-16 text is written unit by unit in the file's own byte order. 8-bit text goes through the
// codec and becomes empty when there is none.
std::string JobProfile::Encode(std::u16string_view text) const {
    std::string out;
    switch (encoding_) {
    case ProfileEncoding::Utf16Le:
    case ProfileEncoding::Utf16Be:
        out.reserve(text.size() * 2);
        for (const char16_t c : text) {
            const char low = static_cast<char>(c & 0xFF), high = static_cast<char>(c >> 8);
            if (encoding_ == ProfileEncoding::Utf16Le) out.append({low, high});
            else out.append({high, low});
        }
        return out;
    case ProfileEncoding::Ansi:
    case ProfileEncoding::Utf8:
        return codec_.encode ? codec_.encode(encoding_, text) : std::string();
    }
    return out;
}

// Example: a section "[Job]" holding A=1, B=2, A=3, edited with the keys A=9 and C=5, comes out as
// A=9, B=2, C=5. The second A is dropped, and C follows the section's last line.
std::string JobProfile::Edited(std::u16string_view section,
                               const std::vector<std::pair<std::u16string, std::u16string>>& keys,
                               const std::vector<std::u16string>& remove) const {
    // Copying the mark keeps the output in the input's encoding.
    std::string out = bytes_.substr(0, mark_);
    // A line of our own after the file's last line, where that has no line
    // break, starts on a line of its own.
    bool lineOpen = false;
    auto put = [&](const std::u16string& text) {
        if (lineOpen) out += Encode(u"\r\n");
        out += Encode(text + u"\r\n");
        lineOpen = false;
    };
    auto putKey = [&](const std::pair<std::u16string, std::u16string>& key) { put(key.first + u"=" + key.second); };
    const auto target = SectionLines(section);
    std::vector<bool> placed(keys.size(), false);
    bool removing = false;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        const Line& line = lines_[i];
        // A header named in `remove` starts skipping, which lasts until the next header not in
        // `remove`; the skipped headers and all their lines are left out.
        if (line.header) {
            removing = false;
            for (const std::u16string& name : remove) removing = removing || SameName(line.name, name);
        }
        if (removing) continue;
        std::size_t k = keys.size();
        // Only the non-header lines of the target section are matched, lines without '=' included.
        if (target && i > target->first && i < target->second && !line.header && !line.name.empty())
            for (k = 0; k < keys.size() && !SameName(line.name, keys[k].first);) ++k;
        if (k < keys.size()) {
            // A key set twice in the file is set once, where it stood first.
            if (!placed[k]) putKey(keys[k]);
            placed[k] = true;
        } else {
            // Untouched lines are copied byte for byte, their breaks included. Only a last line
            // without a break leaves lineOpen set.
            out.append(bytes_, line.begin, line.end - line.begin);
            lineOpen = !line.broken;
        }
        // Keys the section lacked are written after its last line, before the next header.
        if (target && i + 1 == target->second) {
            for (std::size_t j = 0; j < keys.size(); ++j)
                if (!placed[j]) putKey(keys[j]);
            placed.assign(keys.size(), true);
        }
    }
    // A missing section is added at the end of the file, holding all the keys in the order given.
    if (!target && !keys.empty()) {
        put(u"[" + std::u16string(section) + u"]");
        for (const auto& key : keys) putKey(key);
    }
    return out;
}

}  // namespace tlvr
