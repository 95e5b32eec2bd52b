/*
 * Thin wrappers over the platform's private-profile functions, which read an integer from a job
 * file, write a string to it and flush cached writes.
 */
#include "jobfile.h"

#include "wide.h"

namespace tlvr {

std::uint32_t ReadJobInt(const std::u16string& jobFile, std::u16string_view section, std::u16string_view key) {
    // The copies supply the null-terminated strings the platform needs, which a string_view need
    // not be.
    const std::u16string sectionText(section), keyText(key);
    return ::GetPrivateProfileIntW(W(sectionText), W(keyText), 0, W(jobFile));
}

void WriteJobString(const std::u16string& jobFile, std::u16string_view section, std::u16string_view key,
                    std::u16string_view value) {
    const std::u16string sectionText(section), keyText(key), valueText(value);
    (void)::WritePrivateProfileStringW(W(sectionText), W(keyText), W(valueText), W(jobFile));
}

void FlushJobFiles() { (void)::WritePrivateProfileStringW(nullptr, nullptr, nullptr, nullptr); }

}  // namespace tlvr
