/*
 * Builds EMF files byte by byte, records real pages through GDI, and reads their text back.
 * RecordBytes lays out one record in little-endian order and fills in its size field last. RawEmf
 * collects such records and writes them between a generated header and an EOF record. RecordPage
 * draws DrawnRun entries into a metafile DC made against the TALVERIN printer. EmfTextRuns
 * enumerates a file's records through CollectRuns to gather the wide ExtTextOut strings.
 */
#include "harness/emf.h"

#include "harness/files.h"
#include "unique_handle.h"

#include <cwchar>

namespace harness {

namespace {

// Enumeration state passed to CollectRuns through its LPARAM.
struct RunCollector {
    std::vector<std::wstring> runs;
    int glyphRuns = 0;
};

int CALLBACK CollectRuns(HDC, HANDLETABLE*, const ENHMETARECORD* record, int, LPARAM context) {
    auto* collector = reinterpret_cast<RunCollector*>(context);
    if (record->iType == EMR_EXTTEXTOUTW) {
        const auto* text = reinterpret_cast<const EMREXTTEXTOUTW*>(record);
        const auto* chars =
            reinterpret_cast<const wchar_t*>(reinterpret_cast<const BYTE*>(record) + text->emrtext.offString);
        collector->runs.emplace_back(chars, text->emrtext.nChars);
        if (text->emrtext.fOptions & ETO_GLYPH_INDEX) ++collector->glyphRuns;
    }
    // Returning nonzero keeps the enumeration going through every record.
    return 1;
}

}  // namespace

RecordBytes& RecordBytes::U32(std::uint32_t v) {
    // Lowest byte first: 0x11223344 is written as 44 33 22 11.
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
}
RecordBytes& RecordBytes::Text8(const std::string& s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
}
RecordBytes& RecordBytes::Text16(const std::u16string& s) {
    for (char16_t c : s) {
        // Low byte first, so the text is written as UTF-16LE.
        bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return *this;
}
std::vector<std::uint8_t> RecordBytes::Done() {
    while (bytes.size() % 4) bytes.push_back(0);
    const auto size = static_cast<std::uint32_t>(bytes.size());
    // Overwrites bytes 4 to 7, the size field, so every record must start with its type and a
    // placeholder U32(0). Example: the EOF record's five fields make 20 bytes, and 20 is stored
    // there.
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    return bytes;
}

RawEmf& RawEmf::Add(const std::vector<std::uint8_t>& record) {
    records_.push_back(record);
    return *this;
}

RawEmf& RawEmf::Handles(std::uint16_t count) {
    handles_ = count;
    return *this;
}

bool RawEmf::Write(const std::wstring& path) const {
    // EOF record: no palette entries, palette offset 16, and 20 as the size of the record itself.
    std::vector<std::uint8_t> eof = RecordBytes().U32(EMR_EOF).U32(0).U32(0).U32(16).U32(20).Done();
    // The header built below is 27 fields of 4 bytes, 108 bytes in all; the file size counts the
    // header, every added record and the EOF record.
    std::uint32_t total = 108 + static_cast<std::uint32_t>(eof.size());
    for (const auto& r : records_) total += static_cast<std::uint32_t>(r.size());
    RecordBytes header;
    header.U32(EMR_HEADER).U32(0).U32(0).U32(0).U32(4957).U32(7015);  // bounds
    header.U32(0).U32(0).U32(20999).U32(29699);                       // frame, 0.01 mm
    // The record count adds 2 for the header and the EOF record.
    header.U32(ENHMETA_SIGNATURE).U32(0x10000).U32(total).U32(static_cast<std::uint32_t>(records_.size() + 2));
    header.U32(handles_).U32(0).U32(0).U32(0);            // handles, reserved, description
    header.U32(4958).U32(7016).U32(210).U32(297);         // device pixels, millimetres
    header.U32(0).U32(0).U32(0).U32(210000).U32(297000);  // pixel format, OpenGL, micrometres
    std::string bytes;
    auto append = [&](const std::vector<std::uint8_t>& r) {
        bytes.append(reinterpret_cast<const char*>(r.data()), r.size());
    };
    append(header.Done());
    for (const auto& r : records_) append(r);
    append(eof);
    WriteFileBytes(path, bytes);
    // Success is judged only by the file being there afterwards.
    return FileExists(path);
}

std::vector<std::uint8_t> ExtTextOutRecord(bool wide, std::int32_t x, std::int32_t y, std::int32_t bx, std::int32_t by,
                                           std::uint32_t options, const std::u16string& text, std::uint32_t count) {
    RecordBytes r;
    r.U32(wide ? EMR_EXTTEXTOUTW : EMR_EXTTEXTOUTA).U32(0);
    r.U32(bx).U32(by).U32(bx + 500).U32(by + 100);  // bounds
    r.U32(GM_COMPATIBLE).U32(0).U32(0);             // graphics mode, scales
    // The default count 0xFFFFFFFF means the text's own length; any other value lets a test
    // declare a character count different from the characters written.
    r.U32(x).U32(y).U32(count == 0xFFFFFFFF ? static_cast<std::uint32_t>(text.size()) : count).U32(76).U32(options);
    // The string offset of 76 equals the 19 fields written so far, so the string follows right
    // after them. Example: wide "ab" takes 4 bytes, giving an 80-byte record; narrow "abc" takes 3
    // bytes and is padded to 80.
    r.U32(0).U32(0).U32(0).U32(0).U32(0);  // rectangle, offDx
    if (wide) r.Text16(text);
    else r.Text8(std::string(text.begin(), text.end()));
    return r.Done();
}

std::vector<std::uint8_t> SmallTextOutRecord(std::int32_t x, std::int32_t y, bool eightBit,
                                             const std::u16string& text) {
    RecordBytes r;
    // Type, size, reference point and character count, with no bounds field.
    r.U32(108).U32(0).U32(x).U32(y).U32(static_cast<std::uint32_t>(text.size()));
    // No rectangle field is written, so the string starts at byte 36, after these nine fields;
    // eightBit also sets 0x200 and writes one byte per character.
    r.U32(0x100 | (eightBit ? 0x200 : 0)).U32(GM_COMPATIBLE).U32(0).U32(0);
    if (eightBit) r.Text8(std::string(text.begin(), text.end()));
    else r.Text16(text);
    return r.Done();
}

std::vector<std::uint8_t> PolyTextOutRecord(std::int32_t x, std::int32_t y, const std::u16string& text) {
    RecordBytes r;
    r.U32(EMR_POLYTEXTOUTW).U32(0).U32(x).U32(y).U32(x + 500).U32(y + 100);
    r.U32(GM_COMPATIBLE).U32(0).U32(0).U32(1);                                    // one string
    r.U32(x).U32(y).U32(static_cast<std::uint32_t>(text.size())).U32(96).U32(0);  // EmrText
    r.U32(0).U32(0).U32(0).U32(0).U32(0);
    r.Text16(text);
    return r.Done();
}

void DrawRun(HDC dc, const DrawnRun& run) {
    // Glyph mode looks up the indices in the DC's selected font and draws them with
    // ETO_GLYPH_INDEX, so the record holds glyph indices and not characters.
    if (run.glyphs) {
        std::vector<WORD> glyphs(run.text.size());
        ::GetGlyphIndicesW(dc, run.text.c_str(), static_cast<int>(run.text.size()), glyphs.data(), 0);
        ::ExtTextOutW(dc, run.x, run.y, ETO_GLYPH_INDEX, nullptr, reinterpret_cast<LPCWSTR>(glyphs.data()),
                      static_cast<UINT>(glyphs.size()), nullptr);
    } else {
        ::ExtTextOutW(dc, run.x, run.y, 0, nullptr, run.text.c_str(), static_cast<UINT>(run.text.size()), nullptr);
    }
}

bool RecordPage(const std::wstring& path, const std::wstring& face, int points, const std::vector<DrawnRun>& runs) {
    // The printer DC is the reference device, so the page is recorded at the printer's resolution.
    tlvr::UniqueDc printer(::CreateDCW(L"WINSPOOL", L"TALVERIN", nullptr, nullptr));
    if (!printer) return false;
    HDC dc = ::CreateEnhMetaFileW(printer.get(), path.c_str(), nullptr, nullptr);
    // The printer DC is released by its owner object on this early return too.
    if (!dc) return false;
    {
        LOGFONTW lf{};
        // The negative height asks for the character height. Example: 12 points at 600 pixels per
        // inch gives -MulDiv(12, 600, 72) = -100.
        lf.lfHeight = -::MulDiv(points, ::GetDeviceCaps(dc, LOGPIXELSY), 72);
        lf.lfWeight = FW_NORMAL;
        wcsncpy(lf.lfFaceName, face.c_str(), LF_FACESIZE - 1);
        tlvr::UniqueGdiObject font(::CreateFontIndirectW(&lf));
        tlvr::ScopedSelect select(dc, font.get());
        for (const DrawnRun& run : runs) DrawRun(dc, run);
    }
    // The inner block has already ended the font's selection and the font itself before the
    // metafile DC is closed.
    tlvr::UniqueEnhMetaFile emf(::CloseEnhMetaFile(dc));
    if (!emf) return false;
    return true;
}

std::vector<std::wstring> EmfTextRuns(const std::wstring& path, int* glyphRuns) {
    RunCollector collector;
    tlvr::UniqueEnhMetaFile emf(::GetEnhMetaFileW(path.c_str()));
    // With no DC, the records are only passed to the callback and nothing is drawn. A file that
    // cannot be opened gives no runs and a count of 0.
    if (emf) ::EnumEnhMetaFile(nullptr, emf.get(), CollectRuns, &collector, nullptr);
    if (glyphRuns) *glyphRuns = collector.glyphRuns;
    return collector.runs;
}

}  // namespace harness
