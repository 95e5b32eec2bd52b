// libFuzzer target for the column layout's bounds and the text-name clash
// rule: any bytes as a printer's papers and resolution, a page's runs and a
// job's page names.
#include "job_text.h"
#include "text_layout.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::int32_t Int() {
        std::uint32_t v = 0;
        const std::size_t n = std::min<std::size_t>(4, size);
        std::memcpy(&v, data, n);
        data += n;
        size -= n;
        return static_cast<std::int32_t>(v);
    }
    std::uint8_t Byte() { return static_cast<std::uint8_t>(Int() & 0xFF); }
};

// Names from a small alphabet, so that clashes happen.
std::u16string Name(Input& in) {
    static const char16_t kChars[] = u"abAB.\\/txTXem01 ";
    std::u16string name = u"C:\\j\\";
    for (std::uint8_t n = in.Byte() % 12; n > 0; --n) name += kChars[in.Byte() % (sizeof kChars / 2 - 1)];
    return name;
}

// A name without the dots and blanks that end it, as the file system opens
// it, unless nothing but a folder or a drive would be left.
std::u16string Opened(std::u16string name) {
    std::size_t end = name.size();
    while (end > 0 && (name[end - 1] == u'.' || name[end - 1] == u' ')) --end;
    if (end > 0 && name[end - 1] != u'\\' && name[end - 1] != u'/' && name[end - 1] != u':') name.resize(end);
    return name;
}

bool Same(const std::u16string& opened, const std::u16string& other) {
    const std::u16string a = Opened(opened), b = Opened(other);
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char16_t c) { return c == u'/' ? u'\\' : (c >= u'a' && c <= u'z' ? char16_t(c - 32) : c); };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// The clash rule, pair by pair.
bool ClashesAt(const std::vector<std::u16string>& pages, std::size_t i, bool perPage) {
    if (pages[i].size() < 8) return false;
    const std::u16string text = tlvr::TextFileName(pages[i]);
    for (std::size_t j = 0; j < pages.size(); ++j)
        if (pages[j].size() >= 8 && Same(text, pages[j])) return true;
    if (perPage)
        for (std::size_t j = 0; j < i; ++j)
            if (pages[j].size() >= 8 && Same(text, tlvr::TextFileName(pages[j]))) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{data, size};
    std::vector<tlvr::Size32> papers(in.Byte() % 4);
    for (tlvr::Size32& paper : papers) paper = {in.Int(), in.Int()};
    const std::int32_t dpiX = in.Int(), dpiY = in.Int();
    const tlvr::Size32 page{in.Int(), in.Int()};
    tlvr::LayoutLimits limits = tlvr::LayoutLimitsForPapers(papers, dpiX, dpiY, page);
    if (limits.lineBreaksPerGap == 0 || limits.spacesPerGap <= 0) __builtin_trap();
    // Keep a single input's output small enough to check quickly.
    limits.lineBreaksPerGap = std::min<std::uint32_t>(limits.lineBreaksPerGap, 5000);
    limits.spacesPerGap = std::min<std::int32_t>(limits.spacesPerGap, 5000);

    std::vector<tlvr::TextItem> items(in.Byte() % 16);
    std::size_t textChars = 0;
    for (tlvr::TextItem& item : items) {
        item.position = {in.Int(), in.Int()};
        item.text = std::u16string(in.Byte() % 4, u'x');
        textChars += item.text.size();
        item.textExtent = {in.Int(), in.Int()};
        item.spaceExtent = {in.Int(), in.Int()};
        item.fixedExtent = {in.Int(), in.Int()};
    }
    std::sort(items.begin(), items.end(), tlvr::CompareTextItems);
    const std::int32_t fixedSpace = in.Int();
    const bool keep = (in.Byte() & 1) != 0;
    std::uint32_t margin = static_cast<std::uint32_t>(in.Int());
    std::u16string out;
    tlvr::AssemblePageText(items, fixedSpace, keep, limits, margin, out);
    const std::size_t bound = textChars + items.size() * (2 * std::size_t{limits.lineBreaksPerGap} +
                                                          static_cast<std::size_t>(limits.spacesPerGap) + 2);
    if (out.size() > bound) __builtin_trap();
    // Within the page's bound: the text, one separator for each run, and
    // the padding its paper holds.
    limits.paddingPerPage = tlvr::PagePaddingBound(limits.lineBreaksPerGap, {in.Int() & 0xFFF, in.Int() & 0xFFF});
    out.clear();
    margin = static_cast<std::uint32_t>(in.Int());
    tlvr::AssemblePageText(items, fixedSpace, keep, limits, margin, out);
    if (out.size() > textChars + 3 * items.size() + 2 * limits.paddingPerPage) __builtin_trap();

    std::vector<std::u16string> pages(in.Byte() % 8);
    for (std::u16string& name : pages) name = Name(in);
    for (bool perPage : {true, false}) {
        const std::optional<std::size_t> clash = tlvr::FirstTextNameClash(pages, perPage);
        const std::size_t checked = perPage ? pages.size() : std::min<std::size_t>(pages.size(), 1);
        std::optional<std::size_t> expected;
        for (std::size_t i = 0; i < checked && !expected; ++i)
            if (ClashesAt(pages, i, perPage)) expected = i;
        if (clash != expected) __builtin_trap();
    }
    return 0;
}
