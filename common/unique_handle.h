// Owners for Win32 handles, keys, DCs, GDI objects and memory blocks.
// One trait per close function and failure value; copy is deleted, move allowed.
#pragma once

#include <windows.h>
#include <winspool.h>

#include <utility>

namespace tlvr {

template <typename Traits>
class UniqueHandle {
public:
    using pointer = typename Traits::pointer;

    UniqueHandle() noexcept = default;
    explicit UniqueHandle(pointer value) noexcept : value_(value) {}
    ~UniqueHandle() { reset(); }

    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : value_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }

    [[nodiscard]] pointer get() const noexcept { return value_; }
    [[nodiscard]] pointer release() noexcept { return std::exchange(value_, Traits::invalid()); }
    void reset(pointer value = Traits::invalid()) noexcept {
        const pointer old = std::exchange(value_, value);
        if (old != Traits::invalid()) Traits::close(old);
    }
    // For out-parameters: releases what is held and hands out the slot.
    [[nodiscard]] pointer* put() noexcept {
        reset();
        return &value_;
    }
    explicit operator bool() const noexcept { return value_ != Traits::invalid(); }

private:
    pointer value_ = Traits::invalid();
};

struct KernelHandleTraits {
    using pointer = HANDLE;
    static pointer invalid() noexcept { return nullptr; }
    static void close(pointer h) noexcept { ::CloseHandle(h); }
};
struct FileHandleTraits {
    using pointer = HANDLE;
    static pointer invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void close(pointer h) noexcept { ::CloseHandle(h); }
};
struct FindHandleTraits {
    using pointer = HANDLE;
    static pointer invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void close(pointer h) noexcept { ::FindClose(h); }
};
struct RegKeyTraits {
    using pointer = HKEY;
    static pointer invalid() noexcept { return nullptr; }
    static void close(pointer h) noexcept { ::RegCloseKey(h); }
};
struct LocalMemoryTraits {
    using pointer = HLOCAL;
    static pointer invalid() noexcept { return nullptr; }
    static void close(pointer h) noexcept { ::LocalFree(h); }
};
struct GlobalMemoryTraits {
    using pointer = HGLOBAL;
    static pointer invalid() noexcept { return nullptr; }
    static void close(pointer h) noexcept { ::GlobalFree(h); }
};
struct DcTraits {
    using pointer = HDC;
    static pointer invalid() noexcept { return nullptr; }
    static void close(pointer h) noexcept { ::DeleteDC(h); }
};
struct GdiObjectTraits {
    using pointer = HGDIOBJ;
    static pointer invalid() noexcept { return nullptr; }
    static void close(pointer h) noexcept { ::DeleteObject(h); }
};
struct EnhMetaFileTraits {
    using pointer = HENHMETAFILE;
    static pointer invalid() noexcept { return nullptr; }
    static void close(pointer h) noexcept { ::DeleteEnhMetaFile(h); }
};
struct PrinterTraits {
    using pointer = HANDLE;
    static pointer invalid() noexcept { return nullptr; }
    static void close(pointer h) noexcept { ::ClosePrinter(h); }
};
struct WindowTraits {
    using pointer = HWND;
    static pointer invalid() noexcept { return nullptr; }
    static void close(pointer h) noexcept { ::DestroyWindow(h); }
};

using UniqueKernelHandle = UniqueHandle<KernelHandleTraits>;
using UniqueFile = UniqueHandle<FileHandleTraits>;
using UniqueFind = UniqueHandle<FindHandleTraits>;
using UniqueKey = UniqueHandle<RegKeyTraits>;
using UniqueLocal = UniqueHandle<LocalMemoryTraits>;
using UniqueGlobal = UniqueHandle<GlobalMemoryTraits>;
using UniqueDc = UniqueHandle<DcTraits>;
using UniqueGdiObject = UniqueHandle<GdiObjectTraits>;
using UniqueEnhMetaFile = UniqueHandle<EnhMetaFileTraits>;
using UniquePrinter = UniqueHandle<PrinterTraits>;
using UniqueWindow = UniqueHandle<WindowTraits>;

// Process and thread handles of a started process.
struct ProcessHandles {
    UniqueKernelHandle process;
    UniqueKernelHandle thread;
    DWORD processId = 0;
};

// Selects a GDI object into a DC and puts the previous one back on scope exit.
class ScopedSelect {
public:
    ScopedSelect(HDC dc, HGDIOBJ object) noexcept : dc_(dc), previous_(::SelectObject(dc, object)) {}
    ~ScopedSelect() {
        if (previous_ && previous_ != HGDI_ERROR) ::SelectObject(dc_, previous_);
    }
    ScopedSelect(const ScopedSelect&) = delete;
    ScopedSelect& operator=(const ScopedSelect&) = delete;

private:
    HDC dc_;
    HGDIOBJ previous_;
};

// Holds a mutex for a scope, if it can be had within the wait, and releases
// it on every way out. An abandoned mutex (its holder ended holding it) is
// held all the same: whatever it guards is never left half-done by the
// callers here, each guarded step being whole.
class MutexHold {
public:
    MutexHold(HANDLE mutex, DWORD waitMs) noexcept : mutex_(mutex) {
        if (!mutex_) return;
        const DWORD result = ::WaitForSingleObject(mutex_, waitMs);
        held_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
        abandoned_ = result == WAIT_ABANDONED;
        if (!held_) error_ = result == WAIT_TIMEOUT ? WAIT_TIMEOUT : ::GetLastError();
    }
    ~MutexHold() {
        if (held_) ::ReleaseMutex(mutex_);
    }
    MutexHold(const MutexHold&) = delete;
    MutexHold& operator=(const MutexHold&) = delete;
    [[nodiscard]] bool held() const noexcept { return held_; }
    [[nodiscard]] bool abandoned() const noexcept { return abandoned_; }
    // Why it is not held: WAIT_TIMEOUT, or the error of the wait.
    [[nodiscard]] DWORD error() const noexcept { return error_; }

private:
    HANDLE mutex_;
    bool held_ = false;
    bool abandoned_ = false;
    DWORD error_ = 0;
};

// A loaded library, freed on every way out.
struct LibraryTraits {
    using pointer = HMODULE;
    static pointer invalid() noexcept { return nullptr; }
    static void close(pointer h) noexcept { ::FreeLibrary(h); }
};
using UniqueLibrary = UniqueHandle<LibraryTraits>;

// Keeps a movable global block locked for a scope.
class ScopedGlobalLock {
public:
    explicit ScopedGlobalLock(HGLOBAL block) noexcept : block_(block), data_(block ? ::GlobalLock(block) : nullptr) {}
    ~ScopedGlobalLock() {
        if (data_) ::GlobalUnlock(block_);
    }
    ScopedGlobalLock(const ScopedGlobalLock&) = delete;
    ScopedGlobalLock& operator=(const ScopedGlobalLock&) = delete;
    [[nodiscard]] void* data() const noexcept { return data_; }

private:
    HGLOBAL block_;
    void* data_;
};

}  // namespace tlvr
