/*
 * Turns an in-flight record into its stored text and back: the stage name, then "pid:created"
 * stamps joined by semicolons, agent first and helpers after. Parsing refuses any text that does
 * not fit this shape exactly, so a starting agent gets nothing rather than a partial record.
 */
#include "inflight_rules.h"

#include "text.h"

namespace tlvr {
namespace {

// Kept in JobStage's order: JobStageName indexes by the enum value and ParseJobStageName casts the
// index back.
constexpr std::u16string_view kStageNames[] = {u"taken", u"converted", u"handing over"};

std::optional<std::uint64_t> ParseNumber(std::u16string_view text, std::uint64_t max) {
    // A uint64 has at most 20 digits; empty text is no number.
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t value = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - u'0');
        // Refuses value * 10 + digit above max. With max 4294967295, value 429496729 and digit 6:
        // (4294967295 - 6) / 10 = 428949728, so 429496729 is refused, as 4294967296 would
        // overflow.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<ProcessStamp> ParseStamp(std::u16string_view text) {
    const std::size_t colon = text.find(u':');
    if (colon == std::u16string_view::npos) return std::nullopt;
    // Limited to 32 bits so that the cast below loses nothing.
    const std::optional<std::uint64_t> pid = ParseNumber(text.substr(0, colon), 0xFFFFFFFFu);
    const std::optional<std::uint64_t> created = ParseNumber(text.substr(colon + 1), ~std::uint64_t{0});
    if (!pid || !created) return std::nullopt;
    return ProcessStamp{static_cast<std::uint32_t>(*pid), *created};
}

std::u16string StampText(const ProcessStamp& stamp) {
    return AsciiToUtf16(std::to_string(stamp.pid) + ":" + std::to_string(stamp.created));
}

}  // namespace

std::u16string_view JobStageName(JobStage stage) noexcept { return kStageNames[static_cast<int>(stage)]; }

std::optional<JobStage> ParseJobStageName(std::u16string_view name) noexcept {
    // 3 is the number of stage names.
    for (int i = 0; i < 3; ++i)
        if (name == kStageNames[i]) return static_cast<JobStage>(i);
    return std::nullopt;
}

std::u16string FormatInFlightRecord(const InFlightRecord& record) {
    std::u16string text(JobStageName(record.stage));
    text += u';';
    text += StampText(record.agent);
    for (const ProcessStamp& helper : record.helpers) {
        text += u';';
        text += StampText(helper);
    }
    return text;
}

std::optional<InFlightRecord> ParseInFlightRecord(std::u16string_view text) {
    InFlightRecord record;
    std::size_t field = 0;
    for (;;) {
        const std::size_t end = text.find(u';');
        const std::u16string_view part = text.substr(0, end);
        if (field == 0) {
            const std::optional<JobStage> stage = ParseJobStageName(part);
            if (!stage) return std::nullopt;
            record.stage = *stage;
        } else {
            const std::optional<ProcessStamp> stamp = ParseStamp(part);
            if (!stamp) return std::nullopt;
            if (field == 1) record.agent = *stamp;
            else if (record.helpers.size() < kMaxRecordedHelpers) record.helpers.push_back(*stamp);
            else return std::nullopt;
        }
        ++field;
        if (end == std::u16string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    // Stage and agent are both required.
    if (field < 2) return std::nullopt;
    return record;
}

}  // namespace tlvr
