#include "delivery_rules.h"

namespace tlvr {

std::u16string ClientCommandLine(std::u16string_view value) {
    if (value.find(u' ') != std::u16string_view::npos && (value.empty() || value.front() != u'"'))
        return u"\"" + std::u16string(value) + u"\"";
    return std::u16string(value);
}

std::uint32_t ClipboardMessageId(std::uint32_t messageId) noexcept {
    const auto id = static_cast<std::int32_t>(messageId);
    return (id < 0x8000 || id > 0xBFFF) ? 0x8000u : messageId;
}

std::optional<std::u16string> HelperCommandLine(std::u16string_view agentPath, std::u16string_view helperName,
                                                std::u16string_view jobPath, std::size_t maxChars) {
    const std::size_t slash = agentPath.find_last_of(u'\\');
    const std::u16string_view directory =
        slash == std::u16string_view::npos ? std::u16string_view() : agentPath.substr(0, slash + 1);
    std::u16string line;
    line.reserve(directory.size() + helperName.size() + jobPath.size() + 3);
    line += u'"';
    line += directory;
    line += helperName;
    line += u"\" ";
    line += jobPath;
    if (line.size() > maxChars) return std::nullopt;
    return line;
}

bool IsTransientStartError(std::uint32_t error) noexcept {
    switch (error) {
    case 8:     // not enough memory
    case 14:    // out of memory
    case 32:    // sharing violation: the program file is open elsewhere for a moment
    case 33:    // lock violation
    case 1359:  // internal error, seen once in 600 starts at the same moment
    case 1450:  // no system resources
    case 1451:  // non-paged pool
    case 1452:  // paged pool
    case 1453:  // working-set quota
    case 1454:  // page-file quota
    case 1455:  // commitment limit
    case 1816:  // not enough quota
        return true;
    default:
        return false;
    }
}

std::optional<std::uint32_t> ParseMilliseconds(std::u16string_view text) noexcept {
    if (text.empty() || text.size() > 9) return std::nullopt;
    std::uint32_t value = 0;
    for (const char16_t c : text) {
        if (c < u'0' || c > u'9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - u'0');
    }
    return value;
}

std::uint32_t ConverterTimeLimitMs(std::uint32_t pageCount) noexcept {
    // A page of real-world text converts in a few tens of milliseconds; the
    // bound leaves a slow or busy machine and unusually heavy pages a margin
    // of a thousandfold: five minutes to start (fonts, the printer driver)
    // and half a minute for every page. A job still running after that is
    // stuck, not slow. A day is the most any count can ask for.
    constexpr std::uint64_t kStartMs = 5 * 60 * 1000;
    constexpr std::uint64_t kPerPageMs = 30 * 1000;
    constexpr std::uint64_t kMostMs = 24ull * 60 * 60 * 1000;
    const std::uint64_t limit = kStartMs + kPerPageMs * pageCount;
    return static_cast<std::uint32_t>(limit < kMostMs ? limit : kMostMs);
}

}  // namespace tlvr

namespace tlvr {

std::uint32_t PreprocessorTimeLimitMs(std::uint32_t pageCount) noexcept {
    // The converter's bound and five minutes more: a preprocessor may read
    // every page as the converter does, and may also wait for the user (a
    // prompt for an account or a cost centre) before it answers.
    constexpr std::uint32_t kPromptMs = 5 * 60 * 1000;
    return ConverterTimeLimitMs(pageCount) + kPromptMs;
}

std::u16string HexNumberText(std::uint32_t value) {
    std::u16string text = u"0x";
    for (int shift = 28; shift >= 0; shift -= 4) text += u"0123456789ABCDEF"[(value >> shift) & 0xF];
    return text;
}

}  // namespace tlvr
