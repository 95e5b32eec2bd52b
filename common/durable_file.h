// Files that are whole or absent. A file is written under a temporary name
// beside its own, flushed to the disk, and then moved over the old one in
// one step: whatever moment a crash or a power cut strikes, the name holds
// the old file or the new one, never a file cut short.
#pragma once

#include <windows.h>

#include <string>

namespace tlvr {

// Has what was written to the file on the disk. False (with `error`) when it
// cannot be opened or flushed.
[[nodiscard]] bool FlushFileToDisk(const std::u16string& path, DWORD& error);

// Flushes `from`, then moves it over `to` (which may exist), the move itself
// written through. A file that another program has open for a moment
// (without letting others delete it) is tried again briefly.
[[nodiscard]] bool ReplaceWhole(const std::u16string& from, const std::u16string& to, DWORD& error);

}  // namespace tlvr
