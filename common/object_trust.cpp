/*
 * Decides whether the owner of an object may be relied on, and turns SIDs and security descriptors
 * to and from their text form. OwnerOfObject and OwnerOfPath read only the owner and pass it, with
 * the descriptor that holds it, to Judge. Judge checks the owner against the well-known service
 * and administrators accounts, then against this process's token user and token owner, then
 * against an optional SID text. The token is opened again on each query, so nothing is kept
 * between calls. MakeSecurity fills a SecurityFromText whose attributes point into the descriptor
 * it now holds.
 */
#include "object_trust.h"

#include "wide.h"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

namespace tlvr {
namespace {

// Gives "" when the conversion fails; the text the system allocated stays in UniqueLocal until the
// copy has been made.
std::u16string SidText(PSID sid) {
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return {};
    const UniqueLocal owner(text);
    return U16(text);
}

// A piece of this process's token (the user, or the owner it gives the
// objects it makes: an elevated administrator's is the administrators group).
std::vector<BYTE> TokenPart(TOKEN_INFORMATION_CLASS part) {
    UniqueKernelHandle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return {};
    // The first call only learns the size, so its failure is expected; a size of 0 means the part
    // cannot be read and gives an empty vector.
    DWORD size = 0;
    (void)::GetTokenInformation(token.get(), part, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<BYTE> buffer(size);
    if (!::GetTokenInformation(token.get(), part, buffer.data(), size, &size)) return {};
    return buffer;
}

// Matches the local system, the administrators group, LocalService and NetworkService by their
// well-known SIDs.
bool IsPrinterSideAccount(PSID sid) {
    return ::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
           ::IsWellKnownSid(sid, WinLocalServiceSid) || ::IsWellKnownSid(sid, WinNetworkServiceSid);
}

// Both the token user and the token owner count, so an object owned the way this process would own
// it is trusted; a part that cannot be read simply does not match.
bool IsThisUser(PSID sid) {
    const std::vector<BYTE> user = TokenPart(TokenUser);
    if (!user.empty() && ::EqualSid(sid, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid)) return true;
    const std::vector<BYTE> owner = TokenPart(TokenOwner);
    return !owner.empty() && ::EqualSid(sid, reinterpret_cast<const TOKEN_OWNER*>(owner.data())->Owner);
}

OwnerVerdict Judge(DWORD result, PSID owner, PSECURITY_DESCRIPTOR descriptor, DWORD& error,
                   const std::u16string& alsoTrusted) {
    // The descriptor is taken over first so that it is held on every return path; `owner` points
    // into it and must not be used after Judge returns.
    const UniqueLocal held(descriptor);
    error = result;
    if (result != ERROR_SUCCESS) return OwnerVerdict::Unknown;
    // A successful read with a null owner is NoOwner, not Unknown.
    if (!owner) return OwnerVerdict::NoOwner;
    if (IsPrinterSideAccount(owner) || IsThisUser(owner)) return OwnerVerdict::Trusted;
    // An empty `alsoTrusted` never matches. Otherwise the owner's SID text must equal it exactly.
    return !alsoTrusted.empty() && SidText(owner) == alsoTrusted ? OwnerVerdict::Trusted : OwnerVerdict::Foreign;
}

}  // namespace

OwnerVerdict OwnerOfObject(HANDLE object, SE_OBJECT_TYPE type, DWORD& error, const std::u16string& alsoTrusted) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD result =
        ::GetSecurityInfo(object, type, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &descriptor);
    return Judge(result, owner, descriptor, error, alsoTrusted);
}

OwnerVerdict OwnerOfPath(const std::u16string& path, DWORD& error) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::u16string name = path;
    const DWORD result = ::GetNamedSecurityInfoW(W(name.data()), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                                 nullptr, nullptr, nullptr, &descriptor);
    // Paths get no extra trusted SID.
    return Judge(result, owner, descriptor, error, {});
}

std::u16string ThisUserSidText() {
    const std::vector<BYTE> user = TokenPart(TokenUser);
    return user.empty() ? std::u16string() : SidText(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid);
}

std::u16string AccountSidText(const std::u16string& accountName) {
    // The SID buffer fits any SID. A domain name longer than the 256-unit buffer makes the lookup
    // fail, and that gives "".
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sid;
    wchar_t domain[256];
    DWORD domainSize = 256;
    SID_NAME_USE use;
    if (!::LookupAccountNameW(nullptr, W(accountName), sid, &sidSize, domain, &domainSize, &use)) return {};
    return SidText(sid);
}

// On failure `security` is left as it was; on success it holds the descriptor, and the attributes
// point at it.
bool MakeSecurity(const std::u16string& sddl, SecurityFromText& security) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(W(sddl), SDDL_REVISION_1, &descriptor, nullptr))
        return false;
    security.descriptor.reset(descriptor);
    security.attributes.nLength = sizeof security.attributes;
    security.attributes.lpSecurityDescriptor = descriptor;
    security.attributes.bInheritHandle = FALSE;
    return true;
}

// Reads and writes both the owner and the DACL; any failure gives "".
std::u16string KeyAccessText(HKEY key) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(key, SE_REGISTRY_KEY, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, nullptr,
                          nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return {};
    const UniqueLocal held(descriptor);
    wchar_t* text = nullptr;
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION | OWNER_SECURITY_INFORMATION, &text, nullptr))
        return {};
    const UniqueLocal textOwner(text);
    return U16(text);
}

}  // namespace tlvr
