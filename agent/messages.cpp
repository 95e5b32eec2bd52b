#include "messages.h"

#include "program.h"
#include "text.h"
#include "unique_handle.h"
#include "wide.h"

#include <vector>

namespace tlvr {
namespace {

constexpr std::size_t kMaxLanguageChars = 63;
constexpr DWORD kMaxValueChars = 1023;

// A "Language" value that is not a string, is empty or is longer than 63
// characters names no language: English is used.
bool ReadLanguageValue(HKEY key, std::u16string& language) {
    DWORD type = 0;
    if (::RegQueryValueExW(key, L"Language", nullptr, &type, nullptr, nullptr) != ERROR_SUCCESS) return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    std::u16string value;
    if (!QueryString(key, L"Language", kMaxLanguageChars, value) || value.empty()) return false;
    language = std::move(value);
    return true;
}

}  // namespace

std::u16string ReadLanguageName() {
    std::u16string language = u"English";
    UniqueKey key;
    const std::u16string userPath = SettingsKeyPath();
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, W(userPath), 0, KEY_READ, key.put()) == ERROR_SUCCESS) {
        (void)ReadLanguageValue(key.get(), language);
        return language;
    }
    const std::u16string defaultsPath = FormatText(u"Software\\%s\\Defaults", {kProductWord});
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, W(defaultsPath), 0, KEY_READ, key.put()) == ERROR_SUCCESS)
        (void)ReadLanguageValue(key.get(), language);
    return language;
}

std::optional<std::u16string> LookupMessageTextIn(const std::u16string& languageFile, std::uint32_t code) {
    const std::u16string language = ReadLanguageName();
    const std::u16string keyName = NumberText(code);
    std::vector<wchar_t> value(kMaxValueChars + 1, L'\0');
    const DWORD n = ::GetPrivateProfileStringW(W(language), W(keyName), L"", value.data(),
                                               static_cast<DWORD>(value.size()), W(languageFile));
    if (n == 0) return std::nullopt;

    // The platform decoded the 8-bit file through the ANSI code page; going
    // back through that code page gives the file's bytes, which are UTF-8.
    std::vector<char> bytes(kMaxValueChars + 1, '\0');
    const int count = ::WideCharToMultiByte(CP_ACP, 0, value.data(), static_cast<int>(n), bytes.data(),
                                            static_cast<int>(kMaxValueChars), nullptr, nullptr);
    if (count <= 0) return std::nullopt;
    return Utf8ToUtf16(std::string_view(bytes.data(), static_cast<std::size_t>(count)));
}

std::optional<std::u16string> LookupMessageText(std::uint32_t code) {
    return LookupMessageTextIn(SiblingPath(u"tlvr.lng"), code);
}

}  // namespace tlvr
