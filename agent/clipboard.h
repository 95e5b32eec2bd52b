// Clipboard hand-over of a job to the client's window.
#pragma once

#include <windows.h>

#include <vector>

namespace tlvr {

enum class ClipboardHandOver {
    Delivered,  // on the clipboard, the client told (and, within a bound, read it)
    NotOpened,  // the clipboard could not be opened; nothing changed
    Refused,    // the clipboard refused the data; it was emptied
};

// Puts `block` on the clipboard in `format`, activates `target` and posts it
// `message`. Hand-overs of this session are made one at a time, and each
// waits (within a bound) until the client has read its data before the next
// may replace it; no lock is held when this returns.
[[nodiscard]] ClipboardHandOver HandOverOnClipboard(UINT format, const std::vector<char>& block, HWND target,
                                                    UINT message);

}  // namespace tlvr
