#include "jobfile.h"

#include "text.h"
#include "wide.h"

#include <cwchar>

#include <vector>

namespace tlvr {

std::u16string ReadJobString(const std::u16string& jobFile, std::u16string_view section, std::u16string_view key,
                             std::size_t capacity) {
    std::vector<wchar_t> buffer(capacity > 0 ? capacity : 1, L'\0');
    const std::u16string sectionText(section), keyText(key);
    const DWORD n = ::GetPrivateProfileStringW(W(sectionText), W(keyText), L"", buffer.data(),
                                               static_cast<DWORD>(buffer.size()), W(jobFile));
    return U16(buffer.data(), n);
}

std::uint32_t ReadJobInt(const std::u16string& jobFile, std::u16string_view section, std::u16string_view key) {
    const std::u16string sectionText(section), keyText(key);
    return ::GetPrivateProfileIntW(W(sectionText), W(keyText), 0, W(jobFile));
}

void WriteJobString(const std::u16string& jobFile, std::u16string_view section, std::u16string_view key,
                    std::u16string_view value) {
    const std::u16string sectionText(section), keyText(key), valueText(value);
    (void)::WritePrivateProfileStringW(W(sectionText), W(keyText), W(valueText), W(jobFile));
}

void DeleteJobSection(const std::u16string& jobFile, std::u16string_view section) {
    const std::u16string sectionText(section);
    (void)::WritePrivateProfileStringW(W(sectionText), nullptr, nullptr, W(jobFile));
}

namespace {
// Far beyond any real job (a million pages list about 9 million characters of
// key names); a broken file larger than that is read only up to here.
constexpr std::size_t kMaxKeyListChars = std::size_t{1} << 26;
}  // namespace

std::uint32_t ListedFileKeysEnd(const std::u16string& jobFile, std::u16string_view section) {
    const std::u16string sectionText(section);
    // A list that fills the buffer up to its last two characters was cut
    // (the platform's sign of a short buffer): a job of some thousands of
    // pages lists more keys than any fixed size would hold.
    std::vector<wchar_t> keys(32768, L'\0');
    DWORD n = 0;
    for (;;) {
        n = ::GetPrivateProfileStringW(W(sectionText), nullptr, L"", keys.data(), static_cast<DWORD>(keys.size()),
                                       W(jobFile));
        if (n + 2 < keys.size() || keys.size() >= kMaxKeyListChars) break;
        keys.assign(keys.size() * 2, L'\0');
    }
    std::uint32_t end = 0;
    for (const wchar_t* key = keys.data(); key < keys.data() + n && *key; key += std::wcslen(key) + 1) {
        const std::u16string name = U16(key);
        if (name.size() < 5 || name.size() > 14 || !EqualsAsciiNoCase(name.substr(0, 4), u"File")) continue;
        std::uint64_t index = 0;
        bool digits = true;
        for (std::size_t i = 4; i < name.size() && digits; ++i) {
            if (name[i] < u'0' || name[i] > u'9') digits = false;
            else index = index * 10 + static_cast<std::uint64_t>(name[i] - u'0');
        }
        if (digits && index < 0xFFFFFFFFu && index + 1 > end) end = static_cast<std::uint32_t>(index + 1);
    }
    return end;
}

void FlushJobFiles() { (void)::WritePrivateProfileStringW(nullptr, nullptr, nullptr, nullptr); }

}  // namespace tlvr
