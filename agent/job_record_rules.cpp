/*
 * Encodes and decodes record lines, folds them into a job's state, and judges what an earlier
 * record means for a new claim. FormatRecordLine writes a kind, tab-separated key=value fields and
 * a CRC-32 of the text before it. ParseRecordLines checks each line's checksum and only then
 * parses its fields. FoldRecord turns parsed lines into a RecordState. AgentDeaths and
 * JudgePriorRecord read that state. The three name tables set both the text form and the enum
 * order, so their order must match the enums in the header.
 */
#include "job_record_rules.h"

#include "text.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace tlvr {
namespace {

// The order matches RecordLine::Kind, JobStage and JobEnd, whose values index these arrays
// directly.
constexpr std::array<std::string_view, 6> kKindNames = {"claimed", "attempt", "released", "helper", "stage", "end"};
constexpr std::array<std::u16string_view, 3> kStageNames = {u"taken", u"converted", u"handing-over"};
constexpr std::array<std::u16string_view, 6> kEndNames = {u"delivered", u"possibly-delivered", u"reported",
                                                          u"cancelled", u"given-up",           u"superseded"};

// This is the standard reflected CRC-32. The expression 0u - (crc & 1u) is all ones when the low
// bit is set and zero otherwise, which selects the polynomial without a branch.
std::uint32_t Crc32(std::string_view bytes) noexcept {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= static_cast<std::uint8_t>(c);
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string Hex(std::uint64_t value, int digits) {
    char buffer[17];
    // The buffer holds up to sixteen digits plus the terminator, the widest a 64-bit value needs.
    // Digits are lower case.
    std::snprintf(buffer, sizeof buffer, "%0*llx", digits, static_cast<unsigned long long>(value));
    return buffer;
}

std::optional<std::uint64_t> ParseUnsigned(std::string_view text, int base) {
    // Only lower-case hex digits are accepted, matching what Hex writes, and signs or spaces are
    // refused.
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (digit < 0 || digit >= base) return std::nullopt;
        const auto d = static_cast<std::uint64_t>(digit);
        // This rejects a value that would overflow before multiplying. In decimal,
        // 18446744073709551615 is accepted, but a last digit of 6 makes 1844674407370955161 exceed
        // (2^64-1-6)/10 and is refused.
        if (value > (~std::uint64_t{0} - d) / static_cast<std::uint64_t>(base)) return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + d;
    }
    return value;
}

// Field values never hold a tab, a line break or any other control
// character: those (and the escape character itself) travel as %XX.
std::string Escape(std::u16string_view text) {
    std::string out;
    for (const char c : Utf16ToUtf8(text)) {
        const auto byte = static_cast<unsigned char>(c);
        // Tab and line feed are below 0x20, so they are escaped and can never split a field or a
        // line. An equals sign is left as it is, because ParseFields splits only at the first one.
        if (byte < 0x20 || byte == '%' || byte == 0x7F) out += "%" + Hex(byte, 2);
        else out += c;
    }
    return out;
}

std::optional<std::u16string> Unescape(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            bytes += text[i];
            continue;
        }
        // A percent sign must have two more characters after it. For example, "%4" at the end is
        // refused.
        if (i + 2 >= text.size()) return std::nullopt;
        const std::optional<std::uint64_t> byte = ParseUnsigned(text.substr(i + 1, 2), 16);
        if (!byte) return std::nullopt;
        bytes += static_cast<char>(*byte);
        i += 2;
    }
    return Utf8ToUtf16(bytes);
}

std::string StampText(const ProcessStamp& stamp) {
    return std::to_string(stamp.pid) + ":" + std::to_string(stamp.created);
}

std::optional<ProcessStamp> ParseStamp(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::optional<std::uint64_t> pid = ParseUnsigned(text.substr(0, colon), 10);
    const std::optional<std::uint64_t> created = ParseUnsigned(text.substr(colon + 1), 10);
    // A number parsed as 64 bits is refused when it does not fit the 32-bit process number.
    if (!pid || *pid > 0xFFFFFFFFu || !created) return std::nullopt;
    return ProcessStamp{static_cast<std::uint32_t>(*pid), *created};
}

std::string IdentityText(const FileIdentity& id) {
    return Hex(id.volume, 8) + ":" + Hex(id.index, 16) + ":" + Hex(id.created, 16);
}

std::optional<FileIdentity> ParseIdentity(std::string_view text) {
    const std::size_t first = text.find(':');
    // When there is no first colon, the second search is skipped and the text is refused.
    const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const std::optional<std::uint64_t> volume = ParseUnsigned(text.substr(0, first), 16);
    const std::optional<std::uint64_t> index = ParseUnsigned(text.substr(first + 1, second - first - 1), 16);
    const std::optional<std::uint64_t> created = ParseUnsigned(text.substr(second + 1), 16);
    // Each part is parsed as hex of any length up to twenty characters, but the volume must fit 32
    // bits.
    if (!volume || *volume > 0xFFFFFFFFu || !index || !created) return std::nullopt;
    return FileIdentity{static_cast<std::uint32_t>(*volume), *index, *created};
}

template <typename Names>
std::optional<std::size_t> IndexOf(const Names& names, std::u16string_view name) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
    return std::nullopt;
}

std::optional<RecordLine> ParseFields(std::string_view body) {
    RecordLine line;
    std::size_t start = 0;
    bool first = true;
    while (start <= body.size()) {
        const std::size_t tab = body.find('\t', start);
        const std::string_view field =
            body.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
        if (first) {
            // The kind name is compared before any unescaping, since kind names hold no escaped
            // characters.
            const auto kind = std::find(kKindNames.begin(), kKindNames.end(), field);
            if (kind == kKindNames.end()) return std::nullopt;
            line.kind = static_cast<RecordLine::Kind>(kind - kKindNames.begin());
            first = false;
        } else {
            const std::size_t equals = field.find('=');
            if (equals == std::string_view::npos) return std::nullopt;
            const std::string_view key = field.substr(0, equals);
            const std::string_view raw = field.substr(equals + 1);
            const std::optional<std::u16string> value = Unescape(raw);
            if (!value) return std::nullopt;
            // A repeated key overwrites the earlier value, so the last one wins.
            if (key == "path") line.path = *value;
            else if (key == "value") line.value = *value;
            else if (key == "user") line.user = *value;
            else if (key == "shared") line.shared = raw == "1";
            else if (key == "agent") {
                // The stamp and identity are parsed from the raw text, because their forms hold
                // only digits, hex and colons, which escaping never changes.
                const std::optional<ProcessStamp> stamp = ParseStamp(raw);
                if (!stamp) return std::nullopt;
                line.agent = *stamp;
            } else if (key == "id") {
                line.identity = ParseIdentity(raw);
                if (!line.identity) return std::nullopt;
            } else if (key == "stage") {
                const std::optional<std::size_t> stage = IndexOf(kStageNames, *value);
                if (!stage) return std::nullopt;
                line.stage = static_cast<JobStage>(*stage);
            } else if (key == "end") {
                const std::optional<std::size_t> end = IndexOf(kEndNames, *value);
                if (!end) return std::nullopt;
                line.end = static_cast<JobEnd>(*end);
            }
            // Other keys are a later version's: ignored, not refused.
        }
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    return line;
}

bool Contains(const std::vector<FileIdentity>& list, const FileIdentity& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace

std::u16string_view JobStageName(JobStage stage) noexcept { return kStageNames[static_cast<std::size_t>(stage)]; }
std::u16string_view JobEndName(JobEnd end) noexcept { return kEndNames[static_cast<std::size_t>(end)]; }

std::string FormatRecordLine(const RecordLine& line) {
    std::string text(kKindNames[static_cast<std::size_t>(line.kind)]);
    // Each field is appended as a tab, the key, an equals sign and the value, after the kind name.
    const auto field = [&text](std::string_view key, const std::string& value) {
        text += '\t';
        text += key;
        text += '=';
        text += value;
    };
    switch (line.kind) {
    case RecordLine::Kind::Claimed:
        field("path", Escape(line.path));
        field("value", Escape(line.value));
        field("user", Escape(line.user));
        field("agent", StampText(line.agent));
        if (line.shared) field("shared", "1");
        break;
    case RecordLine::Kind::Attempt:
    case RecordLine::Kind::Released:
    case RecordLine::Kind::Helper:
        field("agent", StampText(line.agent));
        break;
    case RecordLine::Kind::Stage:
        field("stage", Escape(JobStageName(line.stage)));
        break;
    case RecordLine::Kind::End:
        field("end", Escape(JobEndName(line.end)));
        break;
    }
    // An identity is written for any kind that has one, not only stage and end lines.
    if (line.identity) field("id", IdentityText(*line.identity));
    // The checksum covers everything before the tab and hash mark, which is exactly what
    // ParseRecordLines checks with text.substr(0, mark).
    text += "\t#" + Hex(Crc32(text), 8) + "\n";
    return text;
}

std::vector<RecordLine> ParseRecordLines(std::string_view bytes) {
    std::vector<RecordLine> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos) break;  // cut short by a crash or a power cut
        const std::string_view text = bytes.substr(start, end - start);
        start = end + 1;
        // The last tab-and-hash mark is used, so an earlier hash sign in a value cannot be taken
        // for the checksum.
        const std::size_t mark = text.rfind("\t#");
        if (mark == std::string_view::npos) continue;
        const std::optional<std::uint64_t> crc = ParseUnsigned(text.substr(mark + 2), 16);
        // The checksum must be exactly eight digits. A line with a wrong checksum or unreadable
        // fields is skipped, and parsing moves on to the next line.
        if (!crc || text.size() - mark - 2 != 8 || *crc != Crc32(text.substr(0, mark))) continue;
        if (std::optional<RecordLine> line = ParseFields(text.substr(0, mark))) lines.push_back(std::move(*line));
    }
    return lines;
}

RecordState FoldRecord(const std::vector<RecordLine>& lines) {
    RecordState state;
    for (const RecordLine& line : lines) {
        switch (line.kind) {
        case RecordLine::Kind::Claimed:
            // Only the first claim counts: a record belongs to one job.
            if (state.claimed) continue;
            state.claimed = true;
            state.path = line.path;
            state.value = line.value;
            state.user = line.user;
            state.shared = line.shared;
            break;
        case RecordLine::Kind::Attempt:
            state.attempts.push_back(line.agent);
            break;
        case RecordLine::Kind::Released:
            // A release with no matching attempt is ignored, so released never exceeds the number
            // of attempts.
            if (state.released < state.attempts.size()) ++state.released;
            break;
        case RecordLine::Kind::Helper:
            state.helpers.push_back(line.agent);
            break;
        case RecordLine::Kind::Stage:
            // Stages only go forward; a later attempt repeats the early ones.
            if (line.stage > state.stage) state.stage = line.stage;
            break;
        case RecordLine::Kind::End:
            // Only the first end counts, matching JobJournal::End, which writes an end once.
            if (!state.end) state.end = line.end;
            break;
        }
        // Identities are collected from every kind of line, without duplicates, so
        // JudgePriorRecord can recognise any form the job file took.
        if (line.identity && !Contains(state.identities, *line.identity)) state.identities.push_back(*line.identity);
    }
    return state;
}

std::size_t AgentDeaths(const RecordState& state) noexcept {
    // For example, three attempts with one release give two deaths.
    return state.attempts.size() - std::min(state.released, state.attempts.size());
}

PriorRecord JudgePriorRecord(const RecordState& state, const std::optional<FileIdentity>& current) noexcept {
    if (!state.end) return PriorRecord::InFlight;
    switch (*state.end) {
    case JobEnd::Superseded:
        return PriorRecord::Superseded;
    case JobEnd::Reported:
        // A job that failed keeps its files, so that it can be given again:
        // stored again, it is carried again.
        return current ? PriorRecord::Superseded : PriorRecord::Replay;
    case JobEnd::Delivered:
    case JobEnd::PossiblyDelivered:
    case JobEnd::Cancelled:
    case JobEnd::GivenUp:
        break;
    }
    // An unreadable current file counts as the same job. A file with an identity the record has
    // never seen makes the old record superseded.
    if (!current || Contains(state.identities, *current)) return PriorRecord::Replay;
    return PriorRecord::Superseded;
}

std::u16string RecordNameOfPath(std::u16string_view foldedPath) {
    std::uint64_t hash = 0xCBF29CE484222325ull;  // 64-bit FNV-1a over the code units
    for (const char16_t unit : foldedPath) {
        // Each code unit is fed low byte first, so a path of ten units hashes twenty bytes.
        for (const unsigned byte : {static_cast<unsigned>(unit & 0xFF), static_cast<unsigned>(unit >> 8)}) {
            hash ^= byte;
            hash *= 0x100000001B3ull;
        }
    }
    // The result is always sixteen lower-case hex digits.
    return AsciiToUtf16(Hex(hash, 16));
}

}  // namespace tlvr
