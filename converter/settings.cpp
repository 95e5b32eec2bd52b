/*
 * Reads the six converter settings from the registry by opening the machine defaults key under
 * HKLM and the user's settings key under HKCU, either of which may be absent. For each value, the
 * user's key is asked first and the defaults key only when the user's key gave nothing. Any other
 * failure to open a key is reported and returns false without touching the caller's settings.
 */
#include "settings.h"

#include "product.h"
#include "program.h"
#include "report.h"
#include "text.h"
#include "unique_handle.h"
#include "wide.h"

namespace tlvr {

bool ReadConversionSettings(ConversionSettings& out) {
    const std::u16string defaultsPath = FormatText(u"Software\\%s\\Defaults", {kProductWord});
    UniqueKey defaults;
    LONG result = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, W(defaultsPath), 0, KEY_READ, defaults.put());
    // A missing key is not an error: the key is then left closed and the loop below tests it
    // before each query.
    if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) {
        ReportError(FormatLine(u"Failed to open registry key\nHKLM\\Software\\%s\\Defaults", {kProductWord}), 0xF013,
                    static_cast<DWORD>(result));
        return false;
    }
    const std::u16string userPath = SettingsKeyPath();
    UniqueKey user;
    result = ::RegOpenKeyExW(HKEY_CURRENT_USER, W(userPath), 0, KEY_READ, user.put());
    if (result != ERROR_SUCCESS && result != ERROR_FILE_NOT_FOUND) {
        ReportError(FormatLine(u"Failed to open registry key\nHKCU\\Software\\%s", {kProductWord}), 0xF014,
                    static_cast<DWORD>(result));
        return false;
    }

    // The values are gathered in a local copy that starts from the struct's initial values.
    ConversionSettings settings;
    const struct {
        const wchar_t* name;
        std::uint32_t* value;
    } values[] = {
        {L"EMF: Enabled", &settings.emfEnabled},    {L"TXT: Enabled", &settings.txtEnabled},
        {L"TXT: Separate", &settings.txtSeparate},  {L"TXT: Encoding", &settings.txtEncoding},
        {L"TXT: Write BOM", &settings.txtWriteBom}, {L"TXT: Keep formatting", &settings.keepFormatting},
    };
    for (const auto& v : values) {
        // A value the user's key supplies wins, even where the defaults key has one too.
        const bool fromUser = user && QueryDword(user.get(), v.name, *v.value);
        if (!fromUser && defaults) (void)QueryDword(defaults.get(), v.name, *v.value);
    }
    // The caller's settings change only here, after both keys were opened.
    out = settings;
    return true;
}

}  // namespace tlvr
