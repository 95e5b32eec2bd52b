// The two watching helper programs: listener.exe records the broadcasts the
// programs send, boxwatch.exe reads and confirms their message boxes.
#pragma once

#include "unique_handle.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace harness {

struct Broadcast {
    std::string name;
    std::uint64_t wParam;
    std::uint64_t lParam;
};

// listener.exe, running until Stop().
class Listener {
public:
    explicit Listener(const std::vector<std::wstring>& extraNames = {});
    ~Listener();
    std::vector<Broadcast> Records() const;
    // Waits until at least `count` records are there.
    bool WaitForRecords(size_t count, DWORD timeoutMs = 10000) const;
    // Once true, every broadcast sent before the call is among Records(): a
    // marker sent to the listener now is handled after them, in order.
    bool Settle(DWORD timeoutMs = 10000) const;
    void Stop();

private:
    std::wstring output_;
    tlvr::ProcessHandles process_;
};

struct Box {
    std::wstring caption;
    std::wstring text;
};

// boxwatch.exe: presses OK on up to `boxes` boxes with the caption.
class BoxWatcher {
public:
    BoxWatcher(const std::wstring& caption, int boxes, DWORD timeoutMs);
    ~BoxWatcher();
    // Waits for the watcher to end and returns what it saw.
    std::vector<Box> Finish();

private:
    std::wstring output_;
    tlvr::ProcessHandles process_;
};

// Any box with that caption open right now?
bool BoxOpen(const std::wstring& caption);

}  // namespace harness
