/*
 * Derives the job path from the command line and text file names from page names, and finds the
 * first page whose text file would overwrite a file the job needs. Names are compared by a key
 * that mimics the file system's ASCII rules. It also picks the byte-order mark for an encoding.
 */
#include "job_text.h"

#include <algorithm>
#include <set>

namespace tlvr {

// Example: for the line with a quoted program path containing a blank followed by "  job.txt ",
// the blank inside the quotes is passed over, the loop stops at the first blank after the closing
// quote, and the blanks after it are skipped, leaving "job.txt " with its trailing blank.
std::u16string JobPathFromCommandLine(std::u16string_view line) {
    std::size_t i = 0;
    bool quoted = false;
    for (; i < line.size(); ++i) {
        if (line[i] == u'"') quoted = !quoted;
        else if (line[i] <= u' ' && !quoted) break;
    }
    while (i < line.size() && line[i] <= u' ' && line[i] != u'\0') ++i;
    std::u16string_view rest = line.substr(i);
    const std::size_t nul = rest.find(u'\0');
    return std::u16string(nul == std::u16string_view::npos ? rest : rest.substr(0, nul));
}

std::u16string TextFileName(std::u16string_view pageName) {
    // "page.e01" gives "page.txt"; a name of fewer than 3 characters gives just "txt".
    std::u16string name(pageName.substr(0, pageName.size() >= 3 ? pageName.size() - 3 : 0));
    name += u"txt";
    return name;
}

namespace {

constexpr std::size_t kMinPageNameChars = 8;

std::u16string FileNameKey(std::u16string_view name) {
    std::u16string key(name);
    for (char16_t& c : key) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
        else if (c == u'/') c = u'\\';
    }
    // The file system opens a name without the dots and blanks that end it
    // (a.txt. and "a.txt " are a.txt), unless nothing else is left of it.
    std::size_t end = key.size();
    while (end > 0 && (key[end - 1] == u'.' || key[end - 1] == u' ')) --end;
    // "a.txt. " becomes "A.TXT", but ". ." stays whole, and so does a name whose trimmed part
    // would end in '\' or ':' (a root or drive).
    if (end > 0 && key[end - 1] != u'\\' && key[end - 1] != u':') key.resize(end);
    return key;
}

}  // namespace

std::optional<std::size_t> FirstTextNameClash(const std::vector<std::u16string>& pageNames, bool oneFilePerPage,
                                              const std::vector<std::u16string>& kept) {
    std::vector<std::u16string> textNames;
    textNames.reserve(pageNames.size());
    for (const std::u16string& name : pageNames) textNames.push_back(TextFileName(name));
    return FirstTextNameClash(pageNames, textNames, oneFilePerPage, kept);
}

std::optional<std::size_t> FirstTextNameClash(const std::vector<std::u16string>& pageNames,
                                              const std::vector<std::u16string>& textNames, bool oneFilePerPage,
                                              const std::vector<std::u16string>& kept) {
    // Files no text may replace: the pages, and the files kept.
    std::set<std::u16string> pages;
    for (const std::u16string& name : pageNames)
        if (name.size() >= kMinPageNameChars) pages.insert(FileNameKey(name));
    for (const std::u16string& name : kept) pages.insert(FileNameKey(name));
    std::set<std::u16string> texts;
    // With one file per job only page 0 is checked; the min keeps i within textNames.
    const std::size_t checked =
        std::min(textNames.size(), oneFilePerPage ? pageNames.size() : (pageNames.empty() ? 0 : std::size_t{1}));
    for (std::size_t i = 0; i < checked; ++i) {
        if (pageNames[i].size() < kMinPageNameChars) continue;
        const std::u16string text = FileNameKey(textNames[i]);
        if (pages.count(text) != 0 || !texts.insert(text).second) return i;
    }
    return std::nullopt;
}

std::string_view ByteOrderMark(std::uint32_t encoding, bool writeBom) noexcept {
    // Encoding 0 gets no mark, and encoding 1 gets the UTF-16 little-endian mark.
    if (!writeBom || encoding == 0) return {};
    if (encoding == 1) return std::string_view("\xFF\xFE", 2);
    return std::string_view("\xEF\xBB\xBF", 3);  // UTF-8, and the ANSI text of any other value
}

}  // namespace tlvr
