#include "clipboard.h"

#include "activation.h"
#include "log.h"
#include "unique_handle.h"

#include <algorithm>

namespace tlvr {
namespace {

// The clipboard belongs to the session, so the queue of hand-overs is one per
// session: a name without the Global\ prefix.
constexpr wchar_t kQueueName[] = L"TALVERIN_clipboard_handover";
constexpr wchar_t kOwnerClass[] = L"TALVERIN clipboard owner";
// How long a job waits for the hand-overs before it. Each of those ends
// within kTakeWait plus kOpenWait twice, so this leaves room for a few.
constexpr DWORD kQueueWait = 120000;
// The clipboard stays busy while a client reads from it.
constexpr DWORD kOpenWait = 5000;
constexpr DWORD kOpenRetryInterval = 10;
// How long the client has to read the data once it was told. A client that
// has not read it by then finds it there later, unless a later job replaced it.
constexpr DWORD kTakeWait = 30000;

// What the owner window renders on request, and what happened to it.
struct Offer {
    UINT format;
    const std::vector<char>* block;
    bool taken = false;    // a reader asked for the data
    bool dropped = false;  // somebody emptied the clipboard before that
};

bool Render(const Offer& offer) {
    UniqueGlobal memory(::GlobalAlloc(GMEM_MOVEABLE, offer.block->size()));
    if (!memory) return false;
    {
        ScopedGlobalLock lock(memory.get());
        if (!lock.data()) return false;
        std::copy(offer.block->begin(), offer.block->end(), static_cast<char*>(lock.data()));
    }
    if (!::SetClipboardData(offer.format, memory.get())) return false;
    (void)memory.release();  // the clipboard owns it now
    return true;
}

LRESULT CALLBACK OwnerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* offer = reinterpret_cast<Offer*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_RENDERFORMAT:
        if (offer && wParam == offer->format) offer->taken = Render(*offer) || offer->taken;
        return 0;
    case WM_RENDERALLFORMATS:
        // The window goes while the data is still promised: leave it there.
        if (offer && ::OpenClipboard(window)) {
            if (::GetClipboardOwner() == window) (void)Render(*offer);
            ::CloseClipboard();
        }
        return 0;
    case WM_DESTROYCLIPBOARD:
        if (offer && !offer->taken) offer->dropped = true;
        return 0;
    default:
        return ::DefWindowProcW(window, message, wParam, lParam);
    }
}

bool RegisterOwnerClass() {
    static const bool registered = [] {
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = OwnerWindowProc;
        windowClass.hInstance = ::GetModuleHandleW(nullptr);
        windowClass.lpszClassName = kOwnerClass;
        return ::RegisterClassW(&windowClass) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    }();
    return registered;
}

bool OpenClipboardWithin(HWND owner, DWORD timeoutMs) {
    const ULONGLONG start = ::GetTickCount64();
    while (!::OpenClipboard(owner)) {
        if (::GetTickCount64() - start >= timeoutMs) return false;
        ::Sleep(kOpenRetryInterval);
    }
    return true;
}

// Pumps this thread's messages (the owner window's render requests) until
// the data was taken or dropped, the target window is gone, or the time is up.
void WaitUntilTaken(const Offer& offer, HWND target) {
    const ULONGLONG start = ::GetTickCount64();
    for (;;) {
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
        if (offer.taken || offer.dropped || !::IsWindow(target)) return;
        const ULONGLONG elapsed = ::GetTickCount64() - start;
        if (elapsed >= kTakeWait) {
            LogLine(u"The client did not read the job from the clipboard in time.");
            return;
        }
        (void)::MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(kTakeWait - elapsed), QS_ALLINPUT);
    }
}

// The clipboard of a thread without a window: the data is handed over at once.
ClipboardHandOver HandOverAtOnce(const Offer& offer, HWND target, UINT message) {
    if (!OpenClipboardWithin(nullptr, kOpenWait)) return ClipboardHandOver::NotOpened;
    ::EmptyClipboard();
    const bool set = Render(offer);
    ::CloseClipboard();
    if (!set) return ClipboardHandOver::Refused;
    (void)ActivateWindow(target);
    ::PostMessageW(target, message, 0, 0);
    return ClipboardHandOver::Delivered;
}

struct MutexOwnership {
    HANDLE mutex;
    ~MutexOwnership() {
        if (mutex) ::ReleaseMutex(mutex);
    }
};

}  // namespace

ClipboardHandOver HandOverOnClipboard(UINT format, const std::vector<char>& block, HWND target, UINT message) {
    // A format the clipboard cannot take: the user's clipboard stays as it is.
    if (format == 0) return ClipboardHandOver::Refused;

    UniqueKernelHandle queue(::CreateMutexW(nullptr, FALSE, kQueueName));
    MutexOwnership turn{nullptr};
    if (queue) {
        const DWORD waited = ::WaitForSingleObject(queue.get(), kQueueWait);
        if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) turn.mutex = queue.get();
        else LogLine(u"Earlier clipboard hand-overs did not end in time; this one goes ahead.");
    }

    Offer offer{format, &block};
    UniqueWindow owner(RegisterOwnerClass() ? ::CreateWindowExW(0, kOwnerClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                                                nullptr, ::GetModuleHandleW(nullptr), nullptr)
                                            : nullptr);
    if (!owner) return HandOverAtOnce(offer, target, message);
    ::SetWindowLongPtrW(owner.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&offer));

    if (!OpenClipboardWithin(owner.get(), kOpenWait)) return ClipboardHandOver::NotOpened;
    ::EmptyClipboard();
    // Delayed rendering: the data is made when the client asks for it, and so
    // this thread learns that the client has read it.
    ::SetLastError(ERROR_SUCCESS);
    const bool promised = ::SetClipboardData(format, nullptr) != nullptr || ::GetLastError() == ERROR_SUCCESS;
    ::CloseClipboard();
    if (!promised) return ClipboardHandOver::Refused;

    (void)ActivateWindow(target);
    ::PostMessageW(target, message, 0, 0);
    WaitUntilTaken(offer, target);
    if (!offer.taken && !offer.dropped && OpenClipboardWithin(owner.get(), kOpenWait)) {
        // Not read in time: the data is left on the clipboard for a late reader.
        if (::GetClipboardOwner() == owner.get()) (void)Render(offer);
        ::CloseClipboard();
    }
    ::SetWindowLongPtrW(owner.get(), GWLP_USERDATA, 0);
    return ClipboardHandOver::Delivered;
}

}  // namespace tlvr
