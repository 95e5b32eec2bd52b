#include "clipboard.h"

#include "activation.h"
#include "helpers.h"
#include "log.h"
#include "text.h"
#include "unique_handle.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace tlvr {
namespace {

// The clipboard belongs to the session, so the queue of hand-overs is one per
// session: a name without the Global\ prefix.
constexpr wchar_t kQueueName[] = L"TALVERIN_clipboard_handover";
constexpr wchar_t kOwnerClass[] = L"TALVERIN clipboard owner";
// How long the client has to read the job once it was told: a client busy
// with the previous job reads it when it is done, so a minute, not seconds.
constexpr DWORD kReadWait = 60000;
// The clipboard stays busy while another program reads from it.
constexpr DWORD kOpenWait = 5000;
constexpr DWORD kOpenRetryInterval = 10;
// Once the client has the job, the data it read stays on the clipboard until
// the agent takes it off, and any program that opens the clipboard meanwhile
// (one without a window too) can read it. The agent asks for the clipboard
// without pausing for this long, so that it, not such a reader, is the first
// to have it once the client closes it; a client that keeps it open longer
// is waited for at the usual pace.
constexpr DWORD kEagerOpenSpan = 2000;
// How long a job waits for the hand-overs before its own. Each of those ends
// within kReadWait and kOpenWait twice (70 s), so this is room for eight
// clients that read late; a job still waiting then is reported, never handed
// over out of turn, which would replace the data another client is to read.
constexpr DWORD kQueueWait = 600000;
// How long watchers of the clipboard get to look at a new offer before the
// client is told: at least the time they take to wake (a few milliseconds
// each), at most while one of them keeps the clipboard open.
constexpr DWORD kSettleLeast = 50;
constexpr DWORD kSettleMost = 1000;
// How often the wait for the client looks whether its window is still there.
constexpr DWORD kWindowCheckInterval = 100;

// GDI, for the one clipboard format that needs it (an enhanced metafile),
// loaded only when the user's clipboard holds one: linked in, it would cost
// every agent half a megabyte from its start.
struct MetafileCalls {
    decltype(&::CopyEnhMetaFileW) copy = nullptr;
    decltype(&::DeleteEnhMetaFile) remove = nullptr;
};

const MetafileCalls& Metafiles() {
    static const MetafileCalls calls = [] {
        MetafileCalls found;
        wchar_t system[MAX_PATH] = {};
        const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) return found;
        const std::wstring library = std::wstring(system, n) + L"\\gdi32.dll";  // from the system folder only
        const HMODULE gdi = ::LoadLibraryW(library.c_str());                    // held for the life of the agent
        if (!gdi) return found;
        found.copy = reinterpret_cast<decltype(&::CopyEnhMetaFileW)>(
            reinterpret_cast<void*>(::GetProcAddress(gdi, "CopyEnhMetaFileW")));
        found.remove = reinterpret_cast<decltype(&::DeleteEnhMetaFile)>(
            reinterpret_cast<void*>(::GetProcAddress(gdi, "DeleteEnhMetaFile")));
        if (!found.copy || !found.remove) found = {};
        return found;
    }();
    return calls;
}

// A copied metafile until the clipboard takes it.
class SavedMetafile {
public:
    SavedMetafile() = default;
    explicit SavedMetafile(HENHMETAFILE handle) noexcept : handle_(handle) {}
    SavedMetafile(SavedMetafile&& other) noexcept : handle_(other.release()) {}
    SavedMetafile& operator=(SavedMetafile&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.release();
        }
        return *this;
    }
    ~SavedMetafile() { reset(); }
    [[nodiscard]] HENHMETAFILE get() const noexcept { return handle_; }
    HENHMETAFILE release() noexcept {
        const HENHMETAFILE handle = handle_;
        handle_ = nullptr;
        return handle;
    }
    explicit operator bool() const noexcept { return handle_ != nullptr; }

private:
    void reset() noexcept {
        if (handle_ && Metafiles().remove) Metafiles().remove(handle_);
        handle_ = nullptr;
    }
    HENHMETAFILE handle_ = nullptr;
};

// One format of what the user had on the clipboard, copied so that it can be
// put back: a memory block, or for an enhanced metafile its own handle.
struct SavedFormat {
    UINT format = 0;
    UniqueGlobal memory;
    SavedMetafile metafile;
};

// One job on the clipboard. Shared with the list of open offers, which the
// agent's end walks after the thread that made it may have been ended.
struct Offer {
    UINT format = 0;
    std::vector<char> block;
    DWORD targetProcess = 0;
    std::vector<SavedFormat> saved;
    HWND owner = nullptr;
    DWORD sequence = 0;          // the clipboard's sequence number right after the offer
    bool taken = false;          // the client's process read it
    bool dropped = false;        // someone emptied the clipboard first
    bool othersRefused = false;  // another program asked for it and got nothing
    // Set by whoever takes the offer off the clipboard: its own thread, or
    // the agent's end. Only the first does: a second would empty the
    // clipboard after the user's content was put back.
    std::atomic<bool> withdrawn{false};
};

std::timed_mutex g_offersLock;
std::vector<std::shared_ptr<Offer>> g_offers;

// The lock may have been held by a thread that the agent's end terminated:
// whoever takes it waits a bounded time.
constexpr auto kOffersLockWait = std::chrono::seconds(2);

void ListOffer(const std::shared_ptr<Offer>& offer) {
    std::unique_lock<std::timed_mutex> lock(g_offersLock, kOffersLockWait);
    if (!lock) return;
    try {
        g_offers.push_back(offer);
    } catch (...) {
        // Unlisted: only the agent's end misses it.
    }
}

void UnlistOffer(const std::shared_ptr<Offer>& offer) {
    std::unique_lock<std::timed_mutex> lock(g_offersLock, kOffersLockWait);
    if (!lock) return;
    g_offers.erase(std::remove(g_offers.begin(), g_offers.end(), offer), g_offers.end());
}

bool IsGdiOrOwnerFormat(UINT format) {
    return format == CF_BITMAP || format == CF_PALETTE || format == CF_METAFILEPICT ||
           (format >= CF_OWNERDISPLAY && format <= CF_DSPENHMETAFILE) ||
           (format >= CF_PRIVATEFIRST && format <= CF_PRIVATELAST) ||
           (format >= CF_GDIOBJFIRST && format <= CF_GDIOBJLAST);
}

// Copies what the open clipboard holds. Formats whose handles are private to
// their owner (owner-display, private and GDI-object ranges) are not copied,
// nor those the system makes from others: the bitmap from the device-
// independent bitmap (CF_DIB, copied), the metafile picture and palette.
std::vector<SavedFormat> SaveClipboard() {
    std::vector<SavedFormat> saved;
    for (UINT format = ::EnumClipboardFormats(0); format != 0; format = ::EnumClipboardFormats(format)) {
        if (format != CF_ENHMETAFILE && IsGdiOrOwnerFormat(format)) continue;
        const HANDLE data = ::GetClipboardData(format);
        if (!data) continue;
        SavedFormat copy;
        copy.format = format;
        if (format == CF_ENHMETAFILE) {
            if (!Metafiles().copy) continue;
            copy.metafile = SavedMetafile(Metafiles().copy(static_cast<HENHMETAFILE>(data), nullptr));
            if (!copy.metafile) continue;
        } else {
            const SIZE_T size = ::GlobalSize(data);
            if (size == 0) continue;
            copy.memory.reset(::GlobalAlloc(GMEM_MOVEABLE, size));
            if (!copy.memory) continue;
            ScopedGlobalLock from(data);
            ScopedGlobalLock to(copy.memory.get());
            if (!from.data() || !to.data()) continue;
            std::copy_n(static_cast<const char*>(from.data()), size, static_cast<char*>(to.data()));
        }
        saved.push_back(std::move(copy));
    }
    return saved;
}

// Puts the saved formats on the clipboard, which this thread has open and
// has emptied with its own window as the owner. The clipboard takes each.
void RestoreClipboard(std::vector<SavedFormat>& saved) {
    for (SavedFormat& s : saved) {
        if (s.memory && ::SetClipboardData(s.format, s.memory.get())) (void)s.memory.release();
        else if (s.metafile && ::SetClipboardData(s.format, s.metafile.get())) (void)s.metafile.release();
    }
    saved.clear();
}

bool Render(const Offer& offer) {
    UniqueGlobal memory(::GlobalAlloc(GMEM_MOVEABLE, offer.block.size()));
    if (!memory) return false;
    {
        ScopedGlobalLock lock(memory.get());
        if (!lock.data()) return false;
        std::copy(offer.block.begin(), offer.block.end(), static_cast<char*>(lock.data()));
    }
    if (!::SetClipboardData(offer.format, memory.get())) return false;
    (void)memory.release();  // the clipboard owns it now
    return true;
}

// Whether the program that has the clipboard open, and so asks for the data,
// is the client. A program that opened it without a window cannot be told
// apart from any other (a clipboard history does so at every change), so it
// gets nothing: the client reads the job with its window.
bool ReaderIsTarget(const Offer& offer) {
    const HWND reader = ::GetOpenClipboardWindow();
    if (!reader) return false;
    DWORD process = 0;
    ::GetWindowThreadProcessId(reader, &process);
    return process != 0 && process == offer.targetProcess;
}

LRESULT CALLBACK OwnerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* offer = reinterpret_cast<Offer*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_RENDERFORMAT:
        // Data rendered for another program would stay on the clipboard, and
        // the client's own read could no longer be seen: the job is for the
        // client alone, so the others get nothing in this format and the
        // offer stays for the client.
        if (offer && wParam == offer->format) {
            if (ReaderIsTarget(*offer)) offer->taken = Render(*offer) || offer->taken;
            else offer->othersRefused = true;
        }
        return 0;
    case WM_DESTROYCLIPBOARD:
        if (offer && !offer->taken) offer->dropped = true;
        return 0;
    default:
        // WM_RENDERALLFORMATS included: every way out withdraws the offer
        // before the window goes, and an offer nobody withdrew is dropped.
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

UniqueWindow MakeOwnerWindow() {
    if (!RegisterOwnerClass()) return {};
    return UniqueWindow(::CreateWindowExW(0, kOwnerClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                          ::GetModuleHandleW(nullptr), nullptr));
}

bool OpenClipboardWithin(HWND owner, DWORD timeoutMs, DWORD eagerMs = 0) {
    const ULONGLONG start = ::GetTickCount64();
    while (!::OpenClipboard(owner)) {
        const ULONGLONG elapsed = ::GetTickCount64() - start;
        if (elapsed >= timeoutMs) return false;
        if (elapsed < eagerMs) (void)::SwitchToThread();
        else ::Sleep(kOpenRetryInterval);
    }
    return true;
}

// Pumps this thread's messages (the owner window's render requests) until
// the client has read the offer, or cannot any more: its process ended, its
// window went, someone emptied the clipboard, or the time is up.
bool AwaitRead(Offer& offer, HWND target, HANDLE targetProcess) {
    const DWORD limit = BoundFromEnvironment(L"TALVERIN_TEST_READ_LIMIT", kReadWait);
    const ULONGLONG start = ::GetTickCount64();
    bool othersLogged = false;
    for (;;) {
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
        if (offer.othersRefused && !othersLogged) {
            LogLine(u"Another program asked for the job on the clipboard and got nothing: it is for the client.");
            othersLogged = true;
        }
        if (offer.taken) return true;
        if (offer.dropped) {
            LogLine(u"The clipboard was emptied before the client read the job.");
            return false;
        }
        if (!::IsWindow(target) || (targetProcess && ::WaitForSingleObject(targetProcess, 0) == WAIT_OBJECT_0)) {
            LogLine(u"The client ended, or its window went, before it read the job.");
            return false;
        }
        const ULONGLONG elapsed = ::GetTickCount64() - start;
        if (elapsed >= limit) {
            LogLine(u"The client did not read the job from the clipboard in time.");
            return false;
        }
        const DWORD left = static_cast<DWORD>(limit - elapsed);
        (void)::MsgWaitForMultipleObjects(targetProcess ? 1 : 0, &targetProcess, FALSE,
                                          std::min(left, kWindowCheckInterval), QS_ALLINPUT);
    }
}

// Programs that watch the clipboard (a history, a remote-desktop bridge)
// open it as soon as the offer is there. The client is told only once they
// are done, each served its refusal: a client that finds the clipboard busy
// when it is told most often does not try again, and would never read.
void LetWatchersPass(HWND owner) {
    const ULONGLONG start = ::GetTickCount64();
    for (;;) {
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
        const ULONGLONG elapsed = ::GetTickCount64() - start;
        if (elapsed >= kSettleMost) return;
        if (elapsed >= kSettleLeast && ::OpenClipboard(owner)) {
            ::CloseClipboard();
            return;
        }
        (void)::MsgWaitForMultipleObjects(0, nullptr, FALSE, kOpenRetryInterval, QS_ALLINPUT);
    }
}

// Takes the offer off the clipboard and puts back what the user had there,
// but only while the clipboard still holds the offer: once someone else has
// put something there, that stays. `owner` is a window of this thread, which
// becomes the owner of the user's content again. After a read the data the
// client read is still there, for anyone who opens the clipboard: the
// clipboard is then asked for without pausing (kEagerOpenSpan).
void Withdraw(Offer& offer, HWND owner, bool afterRead) {
    if (offer.withdrawn.exchange(true)) return;
    if (!OpenClipboardWithin(owner, kOpenWait, afterRead ? kEagerOpenSpan : 0)) {
        LogLine(u"The job could not be taken off the clipboard: it is busy.");
        return;
    }
    const HWND current = ::GetClipboardOwner();
    // The offer's window went with its thread, ended at the agent's end:
    // the offer is still there without an owner (nothing changed since), or
    // the system dropped it with its owner and left the clipboard empty (as
    // Wine does).
    const bool orphaned =
        current == nullptr && (::GetClipboardSequenceNumber() == offer.sequence || ::CountClipboardFormats() == 0);
    if (current == offer.owner || orphaned) {
        ::EmptyClipboard();
        RestoreClipboard(offer.saved);
    }
    ::CloseClipboard();
}

}  // namespace

ClipboardHandOver HandOverOnClipboard(UINT format, const std::vector<char>& block, HWND target, UINT message) {
    // A format the clipboard cannot take: the user's clipboard stays as it is.
    if (format == 0) return ClipboardHandOver::Refused;

    UniqueKernelHandle queue(::CreateMutexW(nullptr, FALSE, kQueueName));
    if (!queue) {
        LogLine(u"The clipboard hand-overs cannot be put in turn; this job is not handed over.");
        return ClipboardHandOver::NotOpened;
    }
    const MutexHold turn(queue.get(), BoundFromEnvironment(L"TALVERIN_TEST_QUEUE_LIMIT", kQueueWait));
    if (!turn.held()) {
        LogLine(FormatLine(u"Earlier clipboard hand-overs did not end in time (error %d); this job is not handed over.",
                           {static_cast<long long>(turn.error())}));
        return ClipboardHandOver::NotOpened;
    }

    auto offer = std::make_shared<Offer>();
    offer->format = format;
    offer->block = block;
    ::GetWindowThreadProcessId(target, &offer->targetProcess);
    const UniqueKernelHandle targetProcess(
        offer->targetProcess ? ::OpenProcess(SYNCHRONIZE, FALSE, offer->targetProcess) : nullptr);
    UniqueWindow owner = MakeOwnerWindow();
    if (!owner) return ClipboardHandOver::NotOpened;
    offer->owner = owner.get();
    ::SetWindowLongPtrW(owner.get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(offer.get()));

    if (!OpenClipboardWithin(owner.get(), kOpenWait)) return ClipboardHandOver::NotOpened;
    offer->saved = SaveClipboard();
    ::EmptyClipboard();
    // Delayed rendering: the data is made when a reader asks for it, and so
    // this thread learns who reads it.
    ::SetLastError(ERROR_SUCCESS);
    const bool promised = ::SetClipboardData(format, nullptr) != nullptr || ::GetLastError() == ERROR_SUCCESS;
    if (!promised) {
        RestoreClipboard(offer->saved);
        ::CloseClipboard();
        return ClipboardHandOver::Refused;
    }
    ::CloseClipboard();
    offer->sequence = ::GetClipboardSequenceNumber();
    ListOffer(offer);

    LetWatchersPass(owner.get());
    (void)ActivateWindow(target);
    ::PostMessageW(target, message, 0, 0);
    const bool read = AwaitRead(*offer, target, targetProcess.get());
    // The client has closed the clipboard once Withdraw can open it.
    Withdraw(*offer, owner.get(), read);
    // Tests widen the moment between the withdrawal and the unlisting, in
    // which the agent's end may find the offer still listed.
    if (const DWORD pause = BoundFromEnvironment(L"TALVERIN_TEST_WITHDRAW_PAUSE", 0)) ::Sleep(pause);
    UnlistOffer(offer);
    ::SetWindowLongPtrW(owner.get(), GWLP_USERDATA, 0);
    return read ? ClipboardHandOver::Delivered : ClipboardHandOver::NotRead;
}

void WithdrawClipboardOffers() {
    std::vector<std::shared_ptr<Offer>> offers;
    {
        std::unique_lock<std::timed_mutex> lock(g_offersLock, kOffersLockWait);
        if (!lock) return;
        offers.swap(g_offers);
    }
    if (offers.empty()) return;
    // The user's content needs an owner window to go back on the clipboard.
    UniqueWindow owner = MakeOwnerWindow();
    for (const std::shared_ptr<Offer>& offer : offers) {
        if (!owner) break;
        Withdraw(*offer, owner.get(), false);
    }
    LogLine(u"Jobs offered on the clipboard were taken off it as the agent ends.");
}

}  // namespace tlvr
