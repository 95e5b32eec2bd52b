#include "handover.h"

#include "product.h"
#include "text.h"
#include "wide.h"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

namespace tlvr {
namespace {

// Everyone may wait on and release the shared lock (SYNCHRONIZE,
// MUTEX_MODIFY_STATE); every other right stays with the local system account
// and the administrators.
constexpr wchar_t kSharedSecurity[] = L"D:P(A;;0x00100001;;;WD)(A;;0x001F0001;;;SY)(A;;0x001F0001;;;BA)";
// The printer side's accounts: the local system, LocalService, NetworkService
// and the administrators.
constexpr wchar_t kPrinterSideAces[] = L"(A;;0x001F0001;;;SY)(A;;0x001F0001;;;BA)(A;;0x00100001;;;LS)(A;;0x00100001;;;NS)";
constexpr DWORD kMutexAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE;

std::u16string SidText(PSID sid) {
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return {};
    UniqueLocal owner(text);
    return U16(text);
}

// The user's SID as text: from this process's token when it runs as that
// user, else looked up by name (a printer side running as a service).
std::u16string UserSidText(const std::u16string& userName) {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    wchar_t domain[256];
    DWORD domainSize = 256;
    SID_NAME_USE use;
    if (::LookupAccountNameW(nullptr, W(userName), sid, &sidSize, domain, &domainSize, &use)) return SidText(sid);
    return {};
}

bool IsPrinterSideAccount(PSID sid) {
    return ::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
           ::IsWellKnownSid(sid, WinLocalServiceSid) || ::IsWellKnownSid(sid, WinNetworkServiceSid);
}

// The owner this process gives the objects it makes (the user, or the
// administrators for an elevated one; some systems a group of the user's).
std::u16string DefaultOwnerText() {
    UniqueKernelHandle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return {};
    DWORD size = 0;
    (void)::GetTokenInformation(token.get(), TokenOwner, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<BYTE> buffer(size);
    if (!::GetTokenInformation(token.get(), TokenOwner, buffer.data(), size, &size)) return {};
    return SidText(reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner);
}

// Whether an existing lock was made by somebody allowed to make it: a lock
// another user made first would let that user hold it for ever.
bool MadeByTrustedOwner(HANDLE mutex, const std::u16string& userSid) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(mutex, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                          &descriptor) != ERROR_SUCCESS)
        return false;
    const UniqueLocal held(descriptor);
    // A system that keeps no owner for the object (Wine) cannot say who made
    // it: there the check protects nothing, as on a volume without owners.
    if (!owner) return true;
    if (IsPrinterSideAccount(owner)) return true;
    const std::u16string ownerText = SidText(owner);
    return (!userSid.empty() && ownerText == userSid) || ownerText == DefaultOwnerText();
}

UniqueKernelHandle CreateLock(const std::u16string& name, const std::u16string& sddl, bool checkOwner,
                              const std::u16string& userSid, DWORD& error) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(W(sddl), SDDL_REVISION_1, &descriptor, nullptr)) {
        error = ::GetLastError();
        return {};
    }
    UniqueLocal descriptorOwner(descriptor);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    // An existing mutex is opened with just the rights asked for here.
    UniqueKernelHandle mutex(::CreateMutexExW(&attributes, W(name), 0, kMutexAccess | (checkOwner ? READ_CONTROL : 0)));
    if (!mutex) {
        error = ::GetLastError();
        return {};
    }
    if (checkOwner && ::GetLastError() == ERROR_ALREADY_EXISTS && !MadeByTrustedOwner(mutex.get(), userSid)) {
        error = ERROR_ACCESS_DENIED;
        return {};
    }
    return mutex;
}

UniqueKernelHandle OpenLock(HandoverLock::Kind kind, bool legacyMode, const std::u16string& userName, DWORD& error) {
    switch (kind) {
    case HandoverLock::Kind::Shared:
        return CreateLock(HandoverMutexName(legacyMode), U16(kSharedSecurity), false, {}, error);
    case HandoverLock::Kind::Store:
        return CreateLock(StoreMutexName(), u"D:P" + U16(kPrinterSideAces), true, {}, error);
    case HandoverLock::Kind::User:
        break;
    }
    const std::u16string sid = UserSidText(userName);
    if (sid.empty()) {
        error = ERROR_NONE_MAPPED;
        return {};
    }
    return CreateLock(UserHandoverMutexName(userName), FormatText(u"D:P(A;;0x001F0001;;;%s)", {sid}) + U16(kPrinterSideAces),
                      true, sid, error);
}

}  // namespace

std::u16string HandoverMutexName(bool legacyMode) {
    return FormatText(legacyMode ? u"%s_job_handover" : u"Global\\%s_job_handover", {kProductWord});
}

std::u16string UserHandoverMutexName(const std::u16string& userName) {
    return FormatText(u"Global\\%s_job_handover_%s", {kProductWord, userName});
}

std::u16string StoreMutexName() { return FormatText(u"Global\\%s_job_store", {kProductWord}); }

UniqueKernelHandle OpenUserHandoverMutex(const std::u16string& userName) {
    DWORD error = 0;
    return OpenLock(HandoverLock::Kind::User, false, userName, error);
}

HandoverLock::HandoverLock(Kind kind, bool legacyMode, const std::u16string& userName, DWORD timeoutMs) {
    mutex_ = OpenLock(kind, legacyMode, userName, error_);
    if (!mutex_) return;
    const DWORD result = ::WaitForSingleObject(mutex_.get(), timeoutMs);
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) {
        held_ = true;
        abandoned_ = result == WAIT_ABANDONED;
    } else {
        error_ = result == WAIT_TIMEOUT ? WAIT_TIMEOUT : ::GetLastError();
    }
}

HandoverLock::~HandoverLock() {
    if (held_) ::ReleaseMutex(mutex_.get());
}

}  // namespace tlvr
