// Who made an object. Anyone may make a named object, a file or a folder in a
// place every user can write, so an object this system relies on is used
// only when it was made by the user it serves or by an account the printer
// side runs as (the local system, LocalService, NetworkService, the
// administrators).
#pragma once

#include "unique_handle.h"

#include <windows.h>
#include <accctrl.h>

#include <string>

namespace tlvr {

enum class OwnerVerdict {
    Trusted,  // this user, or one of the printer side's accounts
    Foreign,  // any other account
    Unknown,  // the owner could not be read (`error` says why)
    NoOwner,  // the system keeps no owner for it (a FAT volume): nothing to check
};

// The owner of a kernel object, registry key or file, by handle. An owner
// whose SID (as text) is `alsoTrusted` is trusted too: a printer side
// running as a service judges an object of the user it stores a job for.
[[nodiscard]] OwnerVerdict OwnerOfObject(HANDLE object, SE_OBJECT_TYPE type, DWORD& error,
                                         const std::u16string& alsoTrusted = {});
// The owner of a file or folder, by path.
[[nodiscard]] OwnerVerdict OwnerOfPath(const std::u16string& path, DWORD& error);

// The SID of this process's user as text ("" when it cannot be read).
[[nodiscard]] std::u16string ThisUserSidText();
// The SID of an account by name as text ("" when it is unknown).
[[nodiscard]] std::u16string AccountSidText(const std::u16string& accountName);

// A security descriptor made from its text form, and the attributes that
// carry it into a create call (not inherited by child processes).
struct SecurityFromText {
    UniqueLocal descriptor;
    SECURITY_ATTRIBUTES attributes{};
    [[nodiscard]] SECURITY_ATTRIBUTES* get() noexcept { return descriptor ? &attributes : nullptr; }
};
[[nodiscard]] bool MakeSecurity(const std::u16string& sddl, SecurityFromText& security);

// The access-control list of a key as text (for logs and tests).
[[nodiscard]] std::u16string KeyAccessText(HKEY key);

}  // namespace tlvr
