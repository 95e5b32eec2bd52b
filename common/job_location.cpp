#include "job_location.h"

namespace tlvr {
namespace {

char16_t FoldAscii(char16_t c) noexcept {
    return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

bool SameFolderText(std::u16string_view a, std::u16string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    return true;
}

// One plain name: no further folder (either slash), no drive or stream
// (colon), no wildcard, and not a name the system reads as "this folder" or
// "the folder above" once trailing dots and blanks are dropped.
bool PlainFileName(std::u16string_view name) noexcept {
    if (name.empty()) return false;
    bool meaningful = false;
    for (const char16_t c : name) {
        if (c < 0x20 || c == u'/' || c == u'\\' || c == u':' || c == u'*' || c == u'?' || c == u'"' || c == u'<' ||
            c == u'>' || c == u'|')
            return false;
        if (c != u'.' && c != u' ') meaningful = true;
    }
    return meaningful;
}

}  // namespace

bool LiesBesideJobFile(std::u16string_view jobFile, std::u16string_view path) noexcept {
    const std::size_t jobSlash = jobFile.find_last_of(u'\\');
    const std::size_t pathSlash = path.find_last_of(u'\\');
    if (jobSlash == std::u16string_view::npos || pathSlash == std::u16string_view::npos) return false;
    // The same folder text resolves to the same folder, whatever it holds;
    // the name after it is what could lead elsewhere.
    return SameFolderText(jobFile.substr(0, jobSlash), path.substr(0, pathSlash)) &&
           PlainFileName(path.substr(pathSlash + 1));
}

}  // namespace tlvr
