// Seeded mutations of real EMF pages, the damage a broken printer driver or an
// attacker would do to one field of one record (platform-free).
#pragma once

#include <cstdint>
#include <random>
#include <vector>

namespace mutations {

enum class Kind {
    RecordSize,   // a record's size field: 0, under 8, odd, past the end, huge
    HandleIndex,  // an object-table index past the header's count or a bogus stock number
    PointCount,   // a poly record's count far beyond what the record holds
    Offset,       // an offset field of a text or bitmap record past the record
    Retype,       // a record's type changed to another known type
    HugeHeader,   // the header's millimetre size (or device size) huge or 0
};
inline constexpr Kind kAllKinds[] = {Kind::RecordSize, Kind::HandleIndex, Kind::PointCount,
                                     Kind::Offset,     Kind::Retype,      Kind::HugeHeader};
inline const char* KindName(Kind kind) {
    switch (kind) {
    case Kind::RecordSize:
        return "record size";
    case Kind::HandleIndex:
        return "handle index";
    case Kind::PointCount:
        return "point count";
    case Kind::Offset:
        return "offset";
    case Kind::Retype:
        return "retyped record";
    case Kind::HugeHeader:
        return "huge header size";
    }
    return "?";
}

using Bytes = std::vector<std::uint8_t>;

inline std::uint32_t Get32(const Bytes& b, std::size_t at) {
    if (at + 4 > b.size()) return 0;
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
inline void Set32(Bytes& b, std::size_t at, std::uint32_t v) {
    if (at + 4 > b.size()) return;
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

struct RecordAt {
    std::size_t offset;
    std::uint32_t type;
    std::uint32_t size;
};

// The records of a sound page, header first.
inline std::vector<RecordAt> Records(const Bytes& page) {
    std::vector<RecordAt> records;
    std::size_t at = 0;
    while (at + 8 <= page.size()) {
        const std::uint32_t size = Get32(page, at + 4);
        if (size < 8 || size % 4 || size > page.size() - at) break;
        records.push_back({at, Get32(page, at), size});
        at += size;
    }
    return records;
}

inline bool IsOneOf(std::uint32_t type, std::initializer_list<std::uint32_t> types) {
    for (std::uint32_t t : types)
        if (t == type) return true;
    return false;
}

// Applies one mutation of `kind` to a copy of `page`; the choice of record
// and value comes from `random`. When the page has no record the kind aims
// at, a record of any type is damaged at the same field.
inline Bytes Mutate(const Bytes& page, Kind kind, std::mt19937& random) {
    Bytes out = page;
    const std::vector<RecordAt> all = Records(page);
    if (all.size() < 2) return out;
    auto pick = [&](std::initializer_list<std::uint32_t> types) {
        std::vector<RecordAt> matching;
        for (std::size_t i = 1; i < all.size(); ++i)
            if (types.size() == 0 || IsOneOf(all[i].type, types)) matching.push_back(all[i]);
        if (matching.empty())
            for (std::size_t i = 1; i < all.size(); ++i) matching.push_back(all[i]);
        return matching[random() % matching.size()];
    };
    const std::uint32_t handles = Get32(page, 56) & 0xFFFF;
    switch (kind) {
    case Kind::RecordSize: {
        const RecordAt r = pick({});
        const std::uint32_t sizes[] = {0, 4, r.size + 2, r.size + 4, r.size - 4, 0x7FFFFFF8, 0xFFFFFFFC, 8};
        Set32(out, r.offset + 4, sizes[random() % (sizeof sizes / sizeof sizes[0])]);
        break;
    }
    case Kind::HandleIndex: {
        // Select, delete, create pen/brush/font/palette, resize/select palette, region fills.
        const RecordAt r = pick({37, 40, 38, 39, 82, 49, 51, 48, 93, 94, 95, 71, 72});
        const std::uint32_t at = IsOneOf(r.type, {71, 72}) ? 28 : 8;
        const std::uint32_t values[] = {handles,         handles + 1,       handles + 1000, 0x7FFFFFFF,
                                        0x80000000u | 9, 0x80000000u | 100, 0xFFFFFFFF,     0};
        Set32(out, r.offset + at, values[random() % (sizeof values / sizeof values[0])]);
        break;
    }
    case Kind::PointCount: {
        // Poly records: the count follows the bounds (offset 24); the
        // poly-poly ones have two counts.
        const RecordAt r = pick({2, 3, 4, 5, 6, 7, 8, 56, 85, 86, 87, 88, 89, 90, 91, 92, 96, 97});
        const std::uint32_t values[] = {0x10000, 0x7FFFFFFF, 0xFFFFFFFF, 0x40000000, r.size};
        const std::uint32_t at = IsOneOf(r.type, {7, 8, 90, 91}) && random() % 2 ? 28 : 24;
        Set32(out, r.offset + at, values[random() % (sizeof values / sizeof values[0])]);
        break;
    }
    case Kind::Offset: {
        // Text: offString 48, offDx 72; bit blocks: the source bitmap's
        // offset and size; stretch/set DIBits: offBmi and offBits.
        const RecordAt r = pick({83, 84, 76, 77, 78, 79, 80, 81, 108});
        std::uint32_t fields[] = {48, 72, 84, 88, 92, 96};
        if (IsOneOf(r.type, {81, 80})) fields[0] = 48, fields[1] = 52, fields[2] = 56, fields[3] = 60;
        const std::uint32_t at = fields[random() % (sizeof fields / sizeof fields[0])];
        const std::uint32_t values[] = {r.size, r.size + 4, 0x7FFFFFF0, 0xFFFFFFF0, r.size - 2};
        if (at + 4 <= r.size) Set32(out, r.offset + at, values[random() % (sizeof values / sizeof values[0])]);
        break;
    }
    case Kind::Retype: {
        const RecordAt r = pick({});
        std::uint32_t type = 2 + random() % 121;  // EMR_POLYBEZIER ... EMR_CREATECOLORSPACEW
        if (type == 14) type = 37;                // an early EOF is no damage
        Set32(out, r.offset, type);
        break;
    }
    case Kind::HugeHeader: {
        const std::uint32_t fields[] = {80, 84, 72, 76, 24, 32};  // millimetres, device, frame
        const std::uint32_t values[] = {0x7FFFFFFF, 0x7FFFFFFF, 0, 0x80000000u, 0x40000000};
        const std::uint32_t at = fields[random() % (sizeof fields / sizeof fields[0])];
        Set32(out, at, values[random() % (sizeof values / sizeof values[0])]);
        if (random() % 2) Set32(out, at == 80 ? 84 : 80, 0x7FFFFFFF);
        break;
    }
    }
    return out;
}

}  // namespace mutations
