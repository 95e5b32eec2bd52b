#include "emf_text.h"

namespace tlvr {
namespace {

constexpr std::uint32_t kNotFound = 0xFFFFFFFFu;

// Little-endian reads over one record's bytes.
class RecordReader {
public:
    RecordReader(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}
    [[nodiscard]] bool Has(std::size_t offset, std::size_t length) const noexcept {
        return offset <= size_ && length <= size_ - offset;
    }
    [[nodiscard]] std::uint32_t U32(std::size_t offset) const noexcept {
        if (!Has(offset, 4)) return 0;
        return static_cast<std::uint32_t>(data_[offset]) | static_cast<std::uint32_t>(data_[offset + 1]) << 8 |
               static_cast<std::uint32_t>(data_[offset + 2]) << 16 | static_cast<std::uint32_t>(data_[offset + 3]) << 24;
    }
    [[nodiscard]] std::int32_t I32(std::size_t offset) const noexcept { return static_cast<std::int32_t>(U32(offset)); }

    // `count` characters of `width` bytes at `offset`, cut at the record's end.
    [[nodiscard]] std::u16string Units(std::size_t offset, std::uint32_t count, std::size_t width) const {
        std::u16string units;
        if (offset >= size_) return units;
        const std::size_t fit = (size_ - offset) / width;
        const std::size_t n = count < fit ? count : fit;
        units.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t* p = data_ + offset + i * width;
            units[i] = static_cast<char16_t>(width == 1 ? p[0] : p[0] | p[1] << 8);
        }
        return units;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// EMR_EXTTEXTOUTA / EMR_EXTTEXTOUTW: Bounds at 8, EmrText at 36
// (Reference 36/40, Chars 44, offString 48, Options 52).
std::optional<TextRecord> DecodeExtTextOut(const RecordReader& r, bool wide, bool legacyMode) {
    if (!r.Has(36, 20)) return std::nullopt;
    const std::uint32_t count = r.U32(44);
    const std::uint32_t offString = r.U32(48);
    TextRecord text;
    if (!wide) {
        text.form = TextForm::Ansi;
        text.x = r.I32(36);
        text.y = r.I32(40);
        text.units = r.Units(offString, count, 1);
    } else if ((r.U32(52) & kEtoGlyphIndex) && !legacyMode) {
        text.form = TextForm::Glyphs;
        text.x = r.I32(36);
        text.y = r.I32(40);
        text.units = r.Units(offString, count, 2);
    } else {
        text.form = TextForm::Utf16;
        text.x = r.I32(8);
        text.y = r.I32(12);
        text.units = r.Units(offString, count, 2);
    }
    return text;
}

// EMR_SMALLTEXTOUT: x 8, y 12, cChars 16, fuOptions 20; the text follows at
// 36, or at 52 behind a bounds rectangle unless ETO_NO_RECT is set.
std::optional<TextRecord> DecodeSmallTextOut(const RecordReader& r) {
    if (!r.Has(8, 16)) return std::nullopt;
    const std::uint32_t count = r.U32(16);
    const std::uint32_t options = r.U32(20);
    TextRecord text;
    text.x = r.I32(8);
    text.y = r.I32(12);
    const std::size_t offset = (options & kEtoNoRect) ? 36 : 52;
    const bool ansi = (options & kEtoSmallChars) != 0;
    text.form = ansi ? TextForm::Ansi : TextForm::Utf16;
    text.units = r.Units(offset, count, ansi ? 1 : 2);
    return text;
}

std::u16string CutAtFirstZero(std::u16string_view glyphs) {
    std::u16string run(glyphs);
    const std::size_t zero = run.find(u'\0');
    if (zero != std::u16string::npos) std::fill(run.begin() + static_cast<std::ptrdiff_t>(zero), run.end(), u'\0');
    return run;
}

char16_t Resolve(std::uint16_t glyph, std::optional<char16_t> found, bool temporaryFont) {
    if (!found) return glyph;
    return temporaryFont ? static_cast<char16_t>(glyph + 28) : *found;
}

}  // namespace

std::optional<TextRecord> DecodeTextRecord(const std::uint8_t* record, std::size_t size, bool legacyMode) {
    if (record == nullptr || size < 8) return std::nullopt;
    // The record's own size bounds every read; it must be sound and lie
    // within the bytes we were given.
    const std::uint32_t declared = RecordReader(record, size).U32(4);
    if (declared < 8 || declared % 4 != 0 || declared > size) return std::nullopt;
    const RecordReader r(record, declared);
    switch (r.U32(0)) {
    case kEmrExtTextOutA: return DecodeExtTextOut(r, false, legacyMode);
    case kEmrExtTextOutW: return DecodeExtTextOut(r, true, legacyMode);
    case kEmrSmallTextOut: return DecodeSmallTextOut(r);
    default: return std::nullopt;
    }
}

std::u16string_view UpToZero(std::u16string_view units) noexcept {
    const std::size_t zero = units.find(u'\0');
    return zero == std::u16string_view::npos ? units : units.substr(0, zero);
}

bool IsTemporaryFontName(std::u16string_view faceName) noexcept {
    static constexpr char16_t kSuffix[] = u".tmp";
    if (faceName.size() < 4) return false;
    const std::u16string_view tail = faceName.substr(faceName.size() - 4);
    for (std::size_t i = 0; i < 4; ++i) {
        char16_t c = tail[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
        if (c != kSuffix[i]) return false;
    }
    return true;
}

ReverseGlyphIndex::ReverseGlyphIndex(const GlyphTable& table) : first_(kGlyphTableSize, kNotFound) {
    const std::size_t n = table.size() < kGlyphTableSize ? table.size() : kGlyphTableSize;
    // Walking down makes the lowest code unit the last one written.
    for (std::size_t c = n; c-- > 0;) first_[table[c]] = static_cast<std::uint32_t>(c);
}

std::optional<char16_t> ReverseGlyphIndex::Find(std::uint16_t glyph) const noexcept {
    const std::uint32_t c = first_[glyph];
    if (c == kNotFound) return std::nullopt;
    return static_cast<char16_t>(c);
}

std::u16string GlyphsToText(std::u16string_view glyphs, const ReverseGlyphIndex& index, bool temporaryFont) {
    std::u16string run = CutAtFirstZero(glyphs);
    for (char16_t& g : run) g = Resolve(g, index.Find(g), temporaryFont);
    return std::u16string(UpToZero(run));
}

std::u16string GlyphsToTextBySearch(std::u16string_view glyphs, const GlyphTable& table, bool temporaryFont) {
    std::u16string run = CutAtFirstZero(glyphs);
    for (char16_t& g : run) {
        std::optional<char16_t> found;
        for (std::size_t c = 0; c < table.size(); ++c) {
            if (table[c] == g) {
                found = static_cast<char16_t>(c);
                break;
            }
        }
        g = Resolve(g, found, temporaryFont);
    }
    return std::u16string(UpToZero(run));
}

}  // namespace tlvr
