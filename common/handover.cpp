#include "handover.h"

#include "product.h"
#include "text.h"
#include "wide.h"

#include <sddl.h>

namespace tlvr {
namespace {

// Everyone may wait on and release the lock (SYNCHRONIZE, MUTEX_MODIFY_STATE);
// every other right stays with the local system account and the administrators.
constexpr wchar_t kMutexSecurity[] = L"D:P(A;;0x00100001;;;WD)(A;;0x001F0001;;;SY)(A;;0x001F0001;;;BA)";
constexpr DWORD kMutexAccess = SYNCHRONIZE | MUTEX_MODIFY_STATE;

}  // namespace

std::u16string HandoverMutexName(bool legacyMode) {
    return FormatText(legacyMode ? u"%s_job_handover" : u"Global\\%s_job_handover", {kProductWord});
}

HandoverLock::HandoverLock(bool legacyMode, DWORD timeoutMs) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kMutexSecurity, SDDL_REVISION_1, &descriptor, nullptr)) {
        error_ = ::GetLastError();
        return;
    }
    UniqueLocal descriptorOwner(descriptor);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const std::u16string name = HandoverMutexName(legacyMode);
    // An existing mutex is opened with just the rights asked for here.
    mutex_.reset(::CreateMutexExW(&attributes, W(name), 0, kMutexAccess));
    if (!mutex_) {
        error_ = ::GetLastError();
        return;
    }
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
