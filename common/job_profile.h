// The job description file's text as the platform's profile functions read
// it (platform-free): its encoding, lines, sections and keys, the values a
// reader of the file gets, and the file's bytes with one section's keys set
// and other sections removed, every other line kept byte for byte.
//
// The rules are those of the platform's profile functions: the encoding from
// the file's mark (UTF-8, UTF-16 either way round, else the ANSI code page);
// lines end at any run of CR and LF; blanks (0x09 to 0x0D, 0x1A, 0x20)
// around a line, a section's name and a key's name and value do not count; a
// section starts at a line that begins with '[' and holds a ']' (the name
// ends at the last one); a key's name ends at the line's first '='. Names are
// compared without regard to case, and a reader sees only the first section
// of a name and the first key of a name in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tlvr {

enum class ProfileEncoding { Ansi, Utf8, Utf16Le, Utf16Be };

// The file's encoding as the platform tells it from its first bytes, and the
// length of the mark that told it (0 for ANSI).
[[nodiscard]] ProfileEncoding DetectProfileEncoding(std::string_view bytes, std::size_t& markBytes) noexcept;

// Conversions of an 8-bit encoding (ANSI or UTF-8) to and from UTF-16, as the
// platform makes them; the caller supplies them.
struct ProfileCodec {
    std::u16string (*decode)(ProfileEncoding encoding, std::string_view bytes);
    std::string (*encode)(ProfileEncoding encoding, std::u16string_view text);
};

// The capacity of a value read from a job file, terminator included: a
// longer value is cut to one unit less.
inline constexpr std::size_t kProfileValueCapacity = 260;

// What the platform's conversion of a profile value to a number gives
// (blanks, a sign, a 0x, 0o or 0b prefix, digits up to the first other
// character; wrapping at 32 bits).
[[nodiscard]] std::uint32_t ProfileNumber(std::u16string_view text) noexcept;

class JobProfile {
public:
    JobProfile() = default;
    JobProfile(std::string bytes, const ProfileCodec& codec);

    [[nodiscard]] ProfileEncoding Encoding() const noexcept { return encoding_; }
    [[nodiscard]] const std::string& Bytes() const noexcept { return bytes_; }

    // The value a reader of the file gets (quotes around it dropped, cut to
    // the capacity); "" when the section, the key or its '=' is missing.
    [[nodiscard]] std::u16string String(std::u16string_view section, std::u16string_view key,
                                        std::size_t capacity = kProfileValueCapacity) const;
    // The number a reader of the file gets; 0 when the value is missing or empty.
    [[nodiscard]] std::uint32_t Number(std::u16string_view section, std::u16string_view key) const;
    // The values of the keys File<i> of the section, by i (each as String
    // gives it): one look at the section, whatever number of keys it names.
    [[nodiscard]] std::map<std::uint32_t, std::u16string> FileKeys(std::u16string_view section,
                                                                   std::size_t capacity = kProfileValueCapacity) const;
    // One past the highest n for which a listing of the section's key names
    // (as the platform gives it: the keys with an '=' of the first section of
    // the name, up to the first empty name) holds "File" and n in 1 to 10
    // decimal digits, leading zeros too, n below 0xFFFFFFFF; 0 when it holds none.
    [[nodiscard]] std::uint32_t ListedFileKeysEnd(std::u16string_view section) const;

    // The file's bytes with `keys` set in the first section named `section`
    // (a key already there takes its value in its place and its later
    // duplicates go; the others follow the section's last line; a missing
    // section is added at the end), and every section named in `remove` taken
    // out with all its lines. Every other line stays byte for byte, and so do
    // the mark and the encoding.
    [[nodiscard]] std::string Edited(std::u16string_view section,
                                     const std::vector<std::pair<std::u16string, std::u16string>>& keys,
                                     const std::vector<std::u16string>& remove) const;

private:
    struct Line {
        std::size_t begin = 0, end = 0;  // the line's bytes, its line breaks included
        bool broken = false;             // it has a line break (only the last line may not)
        bool header = false;
        std::u16string name;                  // the section's name, or the key's
        std::optional<std::u16string> value;  // a key's value, when it has an '='
    };
    // The lines of the first section of the name: from its header to the next header.
    [[nodiscard]] std::optional<std::pair<std::size_t, std::size_t>> SectionLines(std::u16string_view name) const;
    [[nodiscard]] std::string Encode(std::u16string_view text) const;

    std::string bytes_;
    ProfileEncoding encoding_ = ProfileEncoding::Ansi;
    std::size_t mark_ = 0;
    ProfileCodec codec_{};
    std::vector<Line> lines_;
};

}  // namespace tlvr
