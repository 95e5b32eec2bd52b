// The converter's settings: user key first, machine defaults value by value.
#include "harness/registry.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <functional>

using namespace harness;

namespace {

// Per-user key, read under HKCU.
const std::wstring kUser = L"Software\\TALVERIN";
// Machine defaults, read under HKLM and consulted for each value the user key lacks.
const std::wstring kDefaults = L"Software\\TALVERIN\\Defaults";

struct SettingsCase {
    const char* name;
    std::function<void()> arrange;
    tlvr::ConversionSettings expected;
};

// Starts from default-constructed settings, so an expected value differs from the defaults only in
// the fields the lambda changes.
tlvr::ConversionSettings With(std::function<void(tlvr::ConversionSettings&)> change) {
    tlvr::ConversionSettings s;
    change(s);
    return s;
}

TEST(ConversionSettings, UserFirstThenDefaultsValueByValue) {
    // Each value comes from the user key if present there, otherwise from the defaults key,
    // otherwise from the built-in default.
    const SettingsCase cases[] = {
        {"neither key: defaults", [] {}, tlvr::ConversionSettings{}},
        {"user on beats defaults off",
         [] {
             SetDword(HKEY_CURRENT_USER, kUser, L"TXT: Enabled", 1);
             // The user's 1 must win even though the defaults key explicitly says 0.
             SetDword(HKEY_LOCAL_MACHINE, kDefaults, L"TXT: Enabled", 0);
         },
         With([](auto& s) { s.txtEnabled = 1; })},
        {"user key without the value: the default key's value",
         [] {
             SetDword(HKEY_CURRENT_USER, kUser, L"TXT: Separate", 1);
             // Encoding exists only in the defaults key, so it is taken from there while Separate
             // comes from the user key.
             SetDword(HKEY_LOCAL_MACHINE, kDefaults, L"TXT: Encoding", 2);
         },
         With([](auto& s) {
             s.txtSeparate = 1;
             s.txtEncoding = 2;
         })},
        {"every value from the defaults",
         [] {
             // All six names are set to 7, so the expected aggregate is 7 in every field.
             for (const wchar_t* name : {L"EMF: Enabled", L"TXT: Enabled", L"TXT: Separate", L"TXT: Encoding",
                                         L"TXT: Write BOM", L"TXT: Keep formatting"})
                 SetDword(HKEY_LOCAL_MACHINE, kDefaults, name, 7);
         },
         tlvr::ConversionSettings{7, 7, 7, 7, 7, 7}},
        {"keep formatting switched off by the user",
         [] { SetDword(HKEY_CURRENT_USER, kUser, L"TXT: Keep formatting", 0); },
         With([](auto& s) { s.keepFormatting = 0; })},
        {"data of another type is taken by its bytes; short data sets the low bytes",
         [] {
             // Non-DWORD data is read by its raw bytes. A single byte {1} sets only the low byte,
             // giving 1, and REG_SZ bytes {3,0,0,0} give 3.
             SetBinary(HKEY_CURRENT_USER, kUser, L"TXT: Encoding", {1}, REG_BINARY);
             SetBinary(HKEY_CURRENT_USER, kUser, L"TXT: Keep formatting", {0}, REG_BINARY);
             SetBinary(HKEY_CURRENT_USER, kUser, L"EMF: Enabled", {3, 0, 0, 0}, REG_SZ);
         },
         With([](auto& s) {
             s.txtEncoding = 1;
             s.keepFormatting = 0;
             s.emfEnabled = 3;
         })},
        {"data longer than 4 bytes counts as missing",
         [] {
             // Eight bytes exceed a DWORD, so the user value counts as absent and the default 5 is
             // used.
             SetBinary(HKEY_CURRENT_USER, kUser, L"TXT: Write BOM", {1, 0, 0, 0, 0, 0, 0, 0}, REG_BINARY);
             SetDword(HKEY_LOCAL_MACHINE, kDefaults, L"TXT: Write BOM", 5);
         },
         With([](auto& s) { s.txtWriteBom = 5; })},
    };
    for (const SettingsCase& c : cases) {
        ResetSettings();
        c.arrange();
        // Prefilling with 9 shows that the read overwrites every field, including those left at
        // their defaults.
        tlvr::ConversionSettings s{9, 9, 9, 9, 9, 9};
        // The read succeeds even when neither key exists, as the first case requires.
        ASSERT_TRUE(tlvr::ReadConversionSettings(s)) << c.name;
        EXPECT_EQ(s.emfEnabled, c.expected.emfEnabled) << c.name;
        EXPECT_EQ(s.txtEnabled, c.expected.txtEnabled) << c.name;
        EXPECT_EQ(s.txtSeparate, c.expected.txtSeparate) << c.name;
        EXPECT_EQ(s.txtEncoding, c.expected.txtEncoding) << c.name;
        EXPECT_EQ(s.txtWriteBom, c.expected.txtWriteBom) << c.name;
        EXPECT_EQ(s.keepFormatting, c.expected.keepFormatting) << c.name;
    }
    // The registry is cleaned after the loop so later tests start from nothing.
    ResetSettings();
}

}  // namespace
