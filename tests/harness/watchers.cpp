/*
 * Drives the two helper programs through files. Listener starts listener.exe writing each
 * broadcast it receives as a line in a fresh scratch file, parses that file into Broadcast
 * records, and posts a numbered marker to learn when earlier broadcasts are recorded. Both Stop
 * and Settle find the listener's window by matching the window's process id against the started
 * process. BoxWatcher starts boxwatch.exe with a caption, a count and a time-out, waits for it and
 * decodes its tab-separated lines.
 */
#include "harness/watchers.h"

#include "harness/files.h"
#include "harness/processes.h"

#include <sstream>

namespace harness {

namespace {

// Recorded by every listener besides the reports; see Listener::Settle.
const wchar_t kListenerMarker[] = L"TALVERIN test listener marker";

// Gives names such as listener_1234_1.txt: the process id keeps concurrent test runs apart, the
// counter keeps instances within one run apart, and deleting first keeps lines of an earlier run
// out.
std::wstring UniqueOutput(const wchar_t* prefix) {
    static int counter = 0;
    std::wstring path =
        ScratchDir() + prefix + std::to_wstring(::GetCurrentProcessId()) + L"_" + std::to_wstring(++counter) + L".txt";
    ::DeleteFileW(path.c_str());
    return path;
}

}  // namespace

Listener::Listener(const std::vector<std::wstring>& extraNames) : output_(UniqueOutput(L"listener_")) {
    std::wstring line = Quoted(BinPath(L"listener.exe")) + L" " + Quoted(output_) + L" " + Quoted(kListenerMarker);
    for (const std::wstring& name : extraNames) line += L" " + Quoted(name);
    process_ = StartProcess(line);
    // Lets the listener make its window before any broadcast is sent; skipped when the start
    // failed.
    if (process_.process) ::WaitForInputIdle(process_.process.get(), 10000);
}

Listener::~Listener() { Stop(); }

// Emptying `process_` makes a second call, such as the destructor's after an explicit Stop, return
// at once.
void Listener::Stop() {
    if (!process_.process) return;
    // Closes the listener's own window (and no other listener's).
    HWND window = nullptr;
    while ((window = ::FindWindowExW(nullptr, window, L"TALVERIN test listener", nullptr)) != nullptr) {
        DWORD pid = 0;
        ::GetWindowThreadProcessId(window, &pid);
        if (pid == process_.processId) ::PostMessageW(window, WM_CLOSE, 0, 0);
    }
    // A listener that has not closed within 5 s is ended by WaitExit.
    WaitExit(process_, 5000);
    process_ = {};
}

std::vector<Broadcast> Listener::Records() const {
    std::vector<Broadcast> records;
    // "<name> <wParam> <lParam>"; the name may hold blanks.
    for (const std::string& line : ReadLines(output_)) {
        // Parsed from the right because the name may hold blanks: in "My Msg 5 0" the last blank
        // is at 8 and the one before at 6, giving name "My Msg" and numbers "5 0"; the check
        // against 0 keeps second - 1 from wrapping.
        const size_t second = line.rfind(' ');
        const size_t first =
            second == std::string::npos || second == 0 ? std::string::npos : line.rfind(' ', second - 1);
        if (first == std::string::npos) continue;
        Broadcast b{};
        b.name = line.substr(0, first);
        // Markers written for Settle are not broadcasts of the programs.
        if (b.name == Narrow(kListenerMarker)) continue;
        std::istringstream in(line.substr(first + 1));
        // A line whose numbers do not parse is dropped.
        if (in >> b.wParam >> b.lParam) records.push_back(b);
    }
    return records;
}

bool Listener::WaitForRecords(size_t count, DWORD timeoutMs) const {
    // The whole file is read again on each poll.
    return WaitFor([&] { return Records().size() >= count; }, timeoutMs);
}

bool Listener::Settle(DWORD timeoutMs) const {
    // Sent the way the programs send their reports (SendNotifyMessageW), so
    // that it joins the same queue behind them.
    static const UINT marker = ::RegisterWindowMessageW(kListenerMarker);
    // Each call waits for its own serial, so an earlier call's marker line cannot satisfy it.
    static WPARAM serial = 0;
    const WPARAM mine = ++serial;
    HWND window = nullptr;
    while ((window = ::FindWindowExW(nullptr, window, L"TALVERIN test listener", nullptr)) != nullptr) {
        DWORD pid = 0;
        ::GetWindowThreadProcessId(window, &pid);
        if (pid == process_.processId) break;
    }
    // Without a matching window the loop ends with null, and Settle fails at once.
    if (!window || !::SendNotifyMessageW(window, marker, mine, 0)) return false;
    // The listener records the marker like any broadcast: its name, the serial, then lParam 0.
    const std::string line = Narrow(kListenerMarker) + " " + std::to_string(mine) + " 0";
    return WaitFor(
        [&] {
            for (const std::string& l : ReadLines(output_))
                if (l == line) return true;
            return false;
        },
        timeoutMs);
}

BoxWatcher::BoxWatcher(const std::wstring& caption, int boxes, DWORD timeoutMs) : output_(UniqueOutput(L"boxes_")) {
    process_ = StartProcess(Quoted(BinPath(L"boxwatch.exe")) + L" " + Quoted(output_) + L" " + Quoted(caption) + L" " +
                            std::to_wstring(boxes) + L" " + std::to_wstring(timeoutMs));
}

// A watcher still running gets 1 ms and is then ended.
BoxWatcher::~BoxWatcher() { WaitExit(process_, 1); }

std::vector<Box> BoxWatcher::Finish() {
    // Waits up to 120 s whatever time-out the watcher was given.
    WaitExit(process_, 120000);
    std::vector<Box> boxes;
    for (const std::string& line : ReadLines(output_)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        std::string text;
        const std::string escaped = line.substr(tab + 1);
        // Undoes the watcher's escapes: \n and \r become line breaks, any other escaped character
        // stands for itself, and a lone backslash at the end is kept.
        for (size_t i = 0; i < escaped.size(); ++i) {
            if (escaped[i] == '\\' && i + 1 < escaped.size()) {
                const char c = escaped[++i];
                text.push_back(c == 'n' ? '\n' : c == 'r' ? '\r' : c);
            } else {
                text.push_back(escaped[i]);
            }
        }
        boxes.push_back({Widen(line.substr(0, tab)), Widen(text)});
    }
    return boxes;
}

// "#32770" is the window class of standard dialogs, which message boxes use; any process's box
// with exactly that caption counts.
bool BoxOpen(const std::wstring& caption) { return ::FindWindowW(L"#32770", caption.c_str()) != nullptr; }

}  // namespace harness
