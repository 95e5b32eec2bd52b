// Clipboard hand-over of a job to the client's window.
#pragma once

#include <windows.h>

#include <vector>

namespace tlvr {

enum class ClipboardHandOver {
    Delivered,  // the client's own process read the data
    NotOpened,  // the clipboard could not be had (busy, or earlier hand-overs too long); nothing changed
    Refused,    // the clipboard refused the data; the user's content is back
    NotRead,    // the client ended, its window went or it did not read in time; the offer was withdrawn
};

// Offers `block` on the clipboard in `format`, activates `target` and posts
// it `message`, then waits until the target's process has read it. Only a
// read by a window of that process counts; another program that opens the
// clipboard meanwhile (a clipboard history, a remote-desktop bridge) gets no
// data in this format. When the hand-over ends, the offer is taken off the
// clipboard and what the user had there is put back, unless someone has
// replaced the offer meanwhile. Hand-overs of this session are made one at a
// time; a job that cannot get its turn within a bound is NotOpened.
[[nodiscard]] ClipboardHandOver HandOverOnClipboard(UINT format, const std::vector<char>& block, HWND target,
                                                    UINT message);

// For the agent's end, while processing threads may still be handing jobs
// over: takes every offer still on the clipboard off it and puts back what
// the user had there, so that no promise of a job is left that nobody keeps.
// An offer its own thread has taken off already is left alone.
void WithdrawClipboardOffers();

}  // namespace tlvr
