#include "report.h"

#include "log.h"
#include "program.h"
#include "text.h"
#include "unique_handle.h"
#include "wide.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

namespace tlvr {
namespace {

std::atomic<MessageTextLookup> g_lookup{nullptr};

// Every report keeps its texts in its own locals, so concurrent reports never
// mix and no lock is held while a box is open.
int Broadcast(std::uint32_t code, DWORD error) {
    (void)::SendNotifyMessageW(HWND_BROADCAST, GetCommonSettings().notifyMessage, code, static_cast<LPARAM>(error));
    return 1;
}

// The codes whose box is on the screen. `lock` guards `shown`; it is never
// held while a box is open.
struct ShownBoxes {
    std::mutex lock;
    std::condition_variable closed;
    std::set<std::uint32_t> shown;
};

ShownBoxes& Boxes() {
    static ShownBoxes boxes;
    return boxes;
}

int ShowBox(HWND owner, const std::u16string& text, UINT style, std::uint32_t code, BoxPolicy policy) {
    ShownBoxes& boxes = Boxes();
    {
        std::unique_lock<std::mutex> guard(boxes.lock);
        if (policy != BoxPolicy::Reserved && boxes.shown.count(code) != 0) {
            if (policy == BoxPolicy::SkipIfShown) {
                guard.unlock();
                LogLine(u"(Not shown: a report of the same kind is on the screen.)");
                return 0;
            }
            boxes.closed.wait(guard, [&] { return boxes.shown.count(code) == 0; });
        }
        boxes.shown.insert(code);
    }
    const int answer = ::MessageBoxW(owner, W(text), W(Caption()), style);
    {
        const std::lock_guard<std::mutex> guard(boxes.lock);
        boxes.shown.erase(code);
    }
    boxes.closed.notify_all();
    return answer;
}

}  // namespace

bool ReserveBox(std::uint32_t code) {
    ShownBoxes& boxes = Boxes();
    const std::lock_guard<std::mutex> guard(boxes.lock);
    return boxes.shown.insert(code).second;
}

void ReleaseBox(std::uint32_t code) {
    ShownBoxes& boxes = Boxes();
    {
        const std::lock_guard<std::mutex> guard(boxes.lock);
        boxes.shown.erase(code);
    }
    boxes.closed.notify_all();
}

void SetMessageTextLookup(MessageTextLookup lookup) noexcept { g_lookup.store(lookup); }

int Notify(std::u16string_view text, std::uint32_t code, HWND owner, UINT style, BoxPolicy policy) {
    LogLine(text);
    if (MessageModeOn() && code != 0) {
        if (policy == BoxPolicy::Reserved) ReleaseBox(code);
        return Broadcast(code, 0);
    }

    std::u16string shown(text);
    if (const MessageTextLookup lookup = g_lookup.load()) {
        if (std::optional<std::u16string> translated = lookup(code)) shown = std::move(*translated);
        shown = ReplaceAll(shown, u"%PRINTER_NAME%", kProductWord);
        shown = ReplaceAll(shown, u"\\n", u"\n");
    }
    return ShowBox(owner, shown, style, code, policy);
}

std::u16string SystemErrorText(DWORD error) {
    wchar_t* buffer = nullptr;
    const DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    UniqueLocal owner(buffer);
    if (n == 0 || buffer == nullptr) return {};
    return std::u16string(CutToFit(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), n), 511));
}

int ReportError(std::u16string_view text, std::uint32_t code, DWORD error, HWND owner, UINT style, BoxPolicy policy) {
    if (error == 0) error = ::GetLastError();
    // A failure that left no error number (a short write, a check of our
    // own) is still a failure: it is reported with the caller's text alone.
    const std::u16string composed =
        error == 0
            ? std::u16string(text)
            : FormatLine(u"%s\nError # %d: %s", {text, static_cast<std::int32_t>(error), SystemErrorText(error)});
    LogLine(composed);
    if (MessageModeOn() && code != 0) {
        if (policy == BoxPolicy::Reserved) ReleaseBox(code);
        return Broadcast(code, error);
    }
    return ShowBox(owner, composed, style, code, policy);
}

}  // namespace tlvr
