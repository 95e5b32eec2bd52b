// Fixture of the page-extraction tests: the printer installed, reports
// broadcast, a fresh page directory, and one page's text in either layout,
// as the converter gives it and as a converter that plays every record did.
#pragma once

#include "harness/files.h"
#include "harness/printer.h"
#include "harness/registry.h"
#include "emf_text.h"
#include "page_extract.h"
#include "printer_limits.h"
#include "program.h"
#include "text_layout.h"
#include "wide.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The shared EMF samples folder (TALVERIN_EMF_SAMPLES), or empty where it is absent.
inline std::wstring SamplesFolder() {
    wchar_t folder[MAX_PATH] = {};
    if (!::GetEnvironmentVariableW(L"TALVERIN_EMF_SAMPLES", folder, MAX_PATH) || !harness::FileExists(folder))
        return {};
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

namespace reference {

// The text a converter without the record gate gave for a page: every record
// enumerated and played (the region fills and frames aside, which some real
// pages break the platform's player with), each text record captured and
// measured afresh in the state the records before it left, glyph runs
// searched for in the whole glyph table of the font of the moment, every run
// measured in the fixed font. What the converter is held to.
struct Capture {
    std::vector<tlvr::TextItem> items;
    bool measure = false;
    bool legacy = false;
    // Glyph tables by the font's description, for the page.
    std::map<std::vector<BYTE>, std::vector<WORD>> tables;
};

inline tlvr::Size32 Measured(BOOL ok, const SIZE& size) { return ok ? tlvr::Size32{size.cx, size.cy} : tlvr::Size32{}; }

inline std::u16string GlyphText(HDC dc, Capture& capture, const std::u16string& glyphs) {
    LOGFONTW font{};
    ::GetObjectW(::GetCurrentObject(dc, OBJ_FONT), sizeof font, &font);
    const std::vector<BYTE> key(reinterpret_cast<const BYTE*>(&font), reinterpret_cast<const BYTE*>(&font + 1));
    std::vector<WORD>& table = capture.tables[key];
    if (table.empty()) {
        std::vector<wchar_t> units(65536);
        for (std::size_t c = 0; c < units.size(); ++c) units[c] = static_cast<wchar_t>(c);
        table.assign(units.size(), 0);
        ::GetGlyphIndicesW(dc, units.data(), static_cast<int>(units.size()), table.data(), 0);
    }
    const bool temporary = tlvr::IsTemporaryFontName(tlvr::U16(font.lfFaceName));
    std::u16string run = glyphs;
    const std::size_t zero = run.find(u'\0');
    if (zero != std::u16string::npos) std::fill(run.begin() + static_cast<std::ptrdiff_t>(zero), run.end(), u'\0');
    for (char16_t& g : run) {
        const auto found = std::find(table.begin(), table.end(), g);
        if (found != table.end())
            g = temporary ? static_cast<char16_t>(g + 28) : static_cast<char16_t>(found - table.begin());
    }
    return std::u16string(tlvr::UpToZero(run));
}

inline int CALLBACK PlayEveryRecord(HDC dc, HANDLETABLE* handles, const ENHMETARECORD* record, int count,
                                    LPARAM context) {
    auto& capture = *reinterpret_cast<Capture*>(context);
    const std::optional<tlvr::TextRecord> text =
        tlvr::DecodeTextRecord(reinterpret_cast<const std::uint8_t*>(record), record->nSize, capture.legacy);
    if (text) {
        tlvr::TextItem item;
        item.position = {text->x, text->y};
        const std::string bytes(text->units.begin(), text->units.end());
        const int n = static_cast<int>(text->units.size());
        SIZE size{};
        switch (text->form) {
        case tlvr::TextForm::Ansi: {
            const std::string cut = bytes.substr(0, bytes.find('\0'));
            std::vector<wchar_t> wide(cut.size() + 1);
            const int w = cut.empty()
                              ? 0
                              : ::MultiByteToWideChar(CP_THREAD_ACP, 0, cut.data(), static_cast<int>(cut.size()),
                                                      wide.data(), static_cast<int>(wide.size()));
            item.text = tlvr::U16(wide.data(), static_cast<std::size_t>(std::max(w, 0)));
            item.textExtent = Measured(::GetTextExtentPoint32A(dc, bytes.data(), n, &size), size);
            item.spaceExtent = Measured(::GetTextExtentPoint32A(dc, " ", 1, &size), size);
            break;
        }
        case tlvr::TextForm::Utf16:
            item.text = std::u16string(tlvr::UpToZero(text->units));
            item.textExtent = Measured(::GetTextExtentPoint32W(dc, tlvr::W(text->units.data()), n, &size), size);
            item.spaceExtent = Measured(::GetTextExtentPoint32W(dc, L" ", 1, &size), size);
            break;
        case tlvr::TextForm::Glyphs: {
            item.text = GlyphText(dc, capture, text->units);
            std::vector<WORD> glyphs(text->units.begin(), text->units.end());
            item.textExtent = Measured(::GetTextExtentPointI(dc, glyphs.data(), n, &size), size);
            item.spaceExtent = Measured(::GetTextExtentPoint32W(dc, L" ", 1, &size), size);
            break;
        }
        }
        if (!capture.measure) item.textExtent = item.spaceExtent = {};
        capture.items.push_back(std::move(item));
    }
    if (record->iType != EMR_FILLRGN && record->iType != EMR_FRAMERGN)
        ::PlayEnhMetaFileRecord(dc, handles, record, static_cast<UINT>(count));
    return 1;
}

// The page's text in one layout, from a left margin of its own; "<failed>"
// where the platform cannot read the page.
inline std::wstring Text(const std::wstring& page, bool keepFormatting) {
    tlvr::UniqueEnhMetaFile emf(::GetEnhMetaFileW(page.c_str()));
    tlvr::UniqueDc printer(::CreateDCW(L"WINSPOOL", L"TALVERIN", nullptr, nullptr));
    if (!emf || !printer) return L"<failed>";
    tlvr::UniqueDc dc(::CreateCompatibleDC(printer.get()));
    const RECT frame{0, 0, ::GetDeviceCaps(dc.get(), HORZRES), ::GetDeviceCaps(dc.get(), VERTRES)};
    Capture capture;
    capture.measure = keepFormatting;
    capture.legacy = tlvr::QueryLegacyMode();
    if (!::EnumEnhMetaFile(dc.get(), emf.get(), PlayEveryRecord, &capture, &frame)) return L"<failed>";
    std::sort(capture.items.begin(), capture.items.end(), tlvr::CompareTextItems);
    tlvr::LayoutLimits limits = tlvr::PrinterLayoutLimits(printer.get());
    std::int32_t fixedSpace = 0;
    if (keepFormatting) {
        LOGFONTW lf{};
        lf.lfHeight = -::MulDiv(10, ::GetDeviceCaps(dc.get(), LOGPIXELSX), 72);
        lf.lfWeight = FW_NORMAL;
        lf.lfPitchAndFamily = FIXED_PITCH | FF_MODERN;
        wcscpy(lf.lfFaceName, L"Courier New");
        tlvr::UniqueGdiObject font(::CreateFontIndirectW(&lf));
        tlvr::ScopedSelect select(dc.get(), font.get());
        SIZE size{};
        const tlvr::Size32 cell = Measured(::GetTextExtentPoint32W(dc.get(), L" ", 1, &size), size);
        fixedSpace = cell.cx;
        limits.paddingPerPage = tlvr::PagePaddingBound(limits.lineBreaksPerGap, cell);
        for (tlvr::TextItem& item : capture.items)
            item.fixedExtent = Measured(
                ::GetTextExtentPoint32W(dc.get(), tlvr::W(item.text.data()), static_cast<int>(item.text.size()), &size),
                size);
    }
    std::uint32_t margin = tlvr::kNoLeftMargin;
    std::u16string text;
    tlvr::AssemblePageText(capture.items, fixedSpace, keepFormatting, limits, margin, text);
    return std::wstring(tlvr::W(text));
}

}  // namespace reference

class ExtractFixture : public ::testing::Test {
protected:
    explicit ExtractFixture(const wchar_t* directory) : directory_(directory) {}
    void SetUp() override {
        harness::InstallPrinter();
        harness::ResetSettings();
        harness::SetDword(HKEY_LOCAL_MACHINE, L"Software\\TALVERIN", L"Message Mode", 1);
        tlvr::SetProgram(tlvr::ProgramKind::Converter);
        tlvr::ReadCommonSettings();
        dir_ = harness::FreshJobDirectory(directory_);
    }
    void TearDown() override { harness::ResetSettings(); }

    // The page's text as a job's extraction gives it, or "<failed>".
    static std::wstring ExtractIn(tlvr::PageExtraction& job, const std::wstring& page) {
        std::u16string text;
        const bool ok = job.ExtractPageText(tlvr::U16(page.c_str()), text);
        return ok ? std::wstring(tlvr::W(text)) : L"<failed>";
    }
    // The page's text in one layout as a job of its own.
    static std::wstring Extract(const std::wstring& page, bool keepFormatting) {
        tlvr::PageExtraction job(keepFormatting);
        return ExtractIn(job, page);
    }
    std::wstring Page(const std::wstring& name) const { return dir_ + L"\\" + name; }

    std::wstring dir_;

private:
    const wchar_t* directory_;
};
