// Fixture of the page-extraction tests: the printer installed, reports
// broadcast, a fresh page directory, and one page's text in either layout.
#pragma once

#include "harness/files.h"
#include "harness/printer.h"
#include "harness/registry.h"
#include "page_extract.h"
#include "program.h"
#include "settings.h"
#include "wide.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The shared EMF samples folder (TALVERIN_EMF_SAMPLES), or empty where it is absent.
inline std::wstring SamplesFolder() {
    wchar_t folder[MAX_PATH] = {};
    if (!::GetEnvironmentVariableW(L"TALVERIN_EMF_SAMPLES", folder, MAX_PATH) || !harness::FileExists(folder)) return {};
    return folder;
}

// Its pages, in the order the folders list them.
inline std::vector<std::wstring> SamplePages(const std::wstring& folder) {
    std::vector<std::wstring> pages;
    for (const wchar_t* sub : {L"\\diagrams\\", L"\\records\\"}) {
        const std::wstring dir = folder + sub;
        WIN32_FIND_DATAW data;
        HANDLE find = ::FindFirstFileW((dir + L"*.emf").c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) continue;
        do pages.push_back(dir + data.cFileName);
        while (::FindNextFileW(find, &data));
        ::FindClose(find);
    }
    return pages;
}

class ExtractFixture : public ::testing::Test {
protected:
    explicit ExtractFixture(const wchar_t* directory) : directory_(directory) {}
    void SetUp() override {
        harness::InstallPrinter();
        harness::ResetSettings();
        harness::SetDword(HKEY_LOCAL_MACHINE, L"Software\\TALVERIN", L"Message Mode", 1);
        tlvr::SetProgram(tlvr::ProgramKind::Converter);
        tlvr::ReadCommonSettings();
        tlvr::ResetLeftMargin();
        dir_ = harness::FreshJobDirectory(directory_);
    }
    void TearDown() override {
        tlvr::PlayEveryRecordForComparison(false);
        harness::ResetSettings();
    }

    // The page's text in one layout, or "<failed>"; `every` plays every
    // record as a converter without the record gate did.
    static std::wstring Extract(const std::wstring& page, bool keepFormatting, bool every = false) {
        tlvr::ConversionSettings settings;
        settings.keepFormatting = keepFormatting ? 1 : 0;
        tlvr::SetConversionSettings(settings);
        tlvr::PlayEveryRecordForComparison(every);
        std::u16string text;
        const bool ok = tlvr::ExtractPageText(tlvr::U16(page.c_str()), text);
        tlvr::PlayEveryRecordForComparison(false);
        EXPECT_EQ(tlvr::GlyphTableCacheSize(), 0u);
        return ok ? std::wstring(tlvr::W(text)) : L"<failed>";
    }
    std::wstring Page(const std::wstring& name) const { return dir_ + L"\\" + name; }

    std::wstring dir_;

private:
    const wchar_t* directory_;
};
