// Translated texts of the agent's message boxes, from "tlvr.lng" beside the agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tlvr {

// The user's "Language" (HKCU\Software\TALVERIN); the machine default
// (HKLM\Software\TALVERIN\Defaults) only when the user's key cannot be opened.
[[nodiscard]] std::u16string ReadLanguageName();

// The translation of `code` in the current language from the given language
// file, or none. Read anew for every call: a change shows at the next box.
[[nodiscard]] std::optional<std::u16string> LookupMessageTextIn(const std::u16string& languageFile, std::uint32_t code);

// The same with "tlvr.lng" in the agent's own directory; installed as the
// report module's lookup by the agent.
[[nodiscard]] std::optional<std::u16string> LookupMessageText(std::uint32_t code);

}  // namespace tlvr
