// EMF pages for tests: built record by record (for records GDI would not
// write), recorded through GDI against the printer, and read back.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace harness {

// Builds an EMF file record by record.
class RawEmf {
public:
    RawEmf& Add(const std::vector<std::uint8_t>& record);
    // Entries of the object table the header declares (1: the metafile only).
    RawEmf& Handles(std::uint16_t count);
    bool Write(const std::wstring& path) const;

private:
    std::vector<std::vector<std::uint8_t>> records_;
    std::uint16_t handles_ = 1;
};

// Little-endian record bytes; Done() pads to 4 and fills in the size field.
struct RecordBytes {
    std::vector<std::uint8_t> bytes;
    RecordBytes& U32(std::uint32_t v);
    RecordBytes& Text8(const std::string& s);
    RecordBytes& Text16(const std::u16string& s);
    std::vector<std::uint8_t> Done();
};

// EMR_EXTTEXTOUTA / EMR_EXTTEXTOUTW with the string right behind a 16-byte
// rectangle and an empty spacing array: reference (x, y), bounds from (bx, by).
std::vector<std::uint8_t> ExtTextOutRecord(bool wide, std::int32_t x, std::int32_t y, std::int32_t bx, std::int32_t by,
                                           std::uint32_t options, const std::u16string& text,
                                           std::uint32_t count = 0xFFFFFFFF);
// EMR_SMALLTEXTOUT at (x, y) without a rectangle.
std::vector<std::uint8_t> SmallTextOutRecord(std::int32_t x, std::int32_t y, bool eightBit, const std::u16string& text);
// EMR_POLYTEXTOUTW with one string at (x, y).
std::vector<std::uint8_t> PolyTextOutRecord(std::int32_t x, std::int32_t y, const std::u16string& text);

struct DrawnRun {
    int x;
    int y;
    std::wstring text;
    bool glyphs = false;
};
// Draws one run in the DC's font of the moment.
void DrawRun(HDC dc, const DrawnRun& run);
// Records a page through GDI against the printer TALVERIN, in the given font
// (height in points at the printer's resolution).
bool RecordPage(const std::wstring& path, const std::wstring& face, int points, const std::vector<DrawnRun>& runs);

// The strings of a page's EMR_EXTTEXTOUTW records, in file order (glyph
// indices as they stand); `glyphRuns` counts the runs drawn as glyph indices.
std::vector<std::wstring> EmfTextRuns(const std::wstring& path, int* glyphRuns = nullptr);

}  // namespace harness
