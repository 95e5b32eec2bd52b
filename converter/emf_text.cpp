/*
 * Decodes the text-drawing records of an EMF page (both EXTTEXTOUT forms and SMALLTEXTOUT) into a
 * TextRecord holding a position, a form and the string's units. Every field is read through a
 * bounds-checked little-endian reader, so no read goes past the bytes given. DecodeTextRecord
 * takes a whole record and bounds its reads by the record's declared size. For a streaming caller,
 * TextRecordReach tells from the fixed head how many bytes decoding will touch, and
 * DecodeTextRecordHead decodes from just those bytes. UpToZero and IsTemporaryFontName are small
 * string helpers.
 */
#include "emf_text.h"

#include <algorithm>

namespace tlvr {
namespace {

// Little-endian reads over one record's bytes.
class RecordReader {
public:
    RecordReader(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}
    // Checking offset first and comparing length with size_ - offset avoids overflow in offset +
    // length; offset 40, length 20, size 56 gives 20 > 16, false.
    [[nodiscard]] bool Has(std::size_t offset, std::size_t length) const noexcept {
        return offset <= size_ && length <= size_ - offset;
    }
    [[nodiscard]] std::uint32_t U32(std::size_t offset) const noexcept {
        // A field past the end reads as 0, so a short record yields a count or offset of 0 rather
        // than a failure.
        if (!Has(offset, 4)) return 0;
        return static_cast<std::uint32_t>(data_[offset]) | static_cast<std::uint32_t>(data_[offset + 1]) << 8 |
               static_cast<std::uint32_t>(data_[offset + 2]) << 16 |
               static_cast<std::uint32_t>(data_[offset + 3]) << 24;
    }
    [[nodiscard]] std::int32_t I32(std::size_t offset) const noexcept { return static_cast<std::int32_t>(U32(offset)); }

    // `count` characters of `width` bytes at `offset`, cut at the record's end.
    [[nodiscard]] std::u16string Units(std::size_t offset, std::uint32_t count, std::size_t width) const {
        std::u16string units;
        if (offset >= size_) return units;
        // Cuts the string at the record's end: size 60, offset 52, width 2 gives fit 4, so a count
        // of 10 yields 4 units.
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
    // Bytes 36 to 55 (reference point, count, offString, options) must all be present, or the
    // record decodes to nothing.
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
    // x, y, count and options (bytes 8 to 23) must be present.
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

std::optional<TextRecord> Decode(const RecordReader& r, bool legacyMode) {
    switch (r.U32(0)) {
    case kEmrExtTextOutA:
        return DecodeExtTextOut(r, false, legacyMode);
    case kEmrExtTextOutW:
        return DecodeExtTextOut(r, true, legacyMode);
    case kEmrSmallTextOut:
        return DecodeSmallTextOut(r);
    default:
        return std::nullopt;
    }
}

// The fixed fields each decoder reads (see DecodeExtTextOut and DecodeSmallTextOut).
constexpr std::size_t kExtTextOutFixed = 56;
// TextRecordReach never reports less than these fixed parts, so the decoder's fixed fields are
// always among the bytes read.
constexpr std::size_t kSmallTextOutFixed = 24;

}  // namespace

std::optional<TextRecord> DecodeTextRecord(const std::uint8_t* record, std::size_t size, bool legacyMode) {
    if (record == nullptr || size < 8) return std::nullopt;
    // The record's own size bounds every read; it must be sound and lie
    // within the bytes we were given.
    const std::uint32_t declared = RecordReader(record, size).U32(4);
    // The reader then spans only the declared bytes, so bytes of the next record are never taken
    // as string.
    if (declared < 8 || declared % 4 != 0 || declared > size) return std::nullopt;
    return Decode(RecordReader(record, declared), legacyMode);
}

std::size_t TextRecordReach(const std::uint8_t* head, std::size_t headSize) noexcept {
    const RecordReader r(head, headSize);
    // Types other than the text records reach their whole declared size.
    const std::size_t declared = r.U32(4);
    std::uint64_t reach = declared;
    switch (r.U32(0)) {
    case kEmrExtTextOutA:
    case kEmrExtTextOutW: {
        const std::uint64_t width = r.U32(0) == kEmrExtTextOutA ? 1 : 2;
        // Computed in 64 bits so a huge count cannot wrap; offString 76 with 5 wide characters
        // gives 86, then clamped to a declared 88.
        reach = std::max<std::uint64_t>(kExtTextOutFixed, r.U32(48) + width * r.U32(44));
        break;
    }
    case kEmrSmallTextOut: {
        const std::uint32_t options = r.U32(20);
        const std::uint64_t width = (options & kEtoSmallChars) ? 1 : 2;
        reach = std::max<std::uint64_t>(kSmallTextOutFixed, ((options & kEtoNoRect) ? 36 : 52) + width * r.U32(16));
        break;
    }
    default:
        break;
    }
    return static_cast<std::size_t>(std::min<std::uint64_t>(reach, declared));
}

std::optional<TextRecord> DecodeTextRecordHead(const std::uint8_t* record, std::size_t available, bool legacyMode) {
    if (record == nullptr || available < 8) return std::nullopt;
    const std::uint32_t declared = RecordReader(record, available).U32(4);
    // Unlike DecodeTextRecord, the declared size may exceed what is available; reading over the
    // smaller cuts strings at the bytes actually read.
    if (declared < 8 || declared % 4 != 0) return std::nullopt;
    // Every read stops at the reach, which the string's end and the
    // record's end bound alike.
    return Decode(RecordReader(record, std::min<std::size_t>(declared, available)), legacyMode);
}

std::u16string_view UpToZero(std::u16string_view units) noexcept {
    // Without a zero unit the whole view is returned.
    const std::size_t zero = units.find(u'\0');
    return zero == std::u16string_view::npos ? units : units.substr(0, zero);
}

bool IsTemporaryFontName(std::u16string_view faceName) noexcept {
    static constexpr char16_t kSuffix[] = u".tmp";
    // Compares the last four units with ".tmp", folding only A to Z; "Arial.TMP" matches.
    if (faceName.size() < 4) return false;
    const std::u16string_view tail = faceName.substr(faceName.size() - 4);
    for (std::size_t i = 0; i < 4; ++i) {
        char16_t c = tail[i];
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
        if (c != kSuffix[i]) return false;
    }
    return true;
}

}  // namespace tlvr
