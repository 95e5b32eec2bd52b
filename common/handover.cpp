#include "handover.h"

#include "object_trust.h"
#include "product.h"
#include "text.h"
#include "wide.h"

namespace tlvr {
namespace {

// Everyone may wait on and release the lock (SYNCHRONIZE,
// MUTEX_MODIFY_STATE); every other right stays with the local system account
// and the administrators.
constexpr char16_t kSecurity[] = u"D:P(A;;0x00100001;;;WD)(A;;0x001F0001;;;SY)(A;;0x001F0001;;;BA)";

}  // namespace

std::u16string HandoverMutexName(bool legacyMode) {
    return FormatText(legacyMode ? u"%s_job_handover" : u"Global\\%s_job_handover", {kProductWord});
}

HandoverLock::HandoverLock(bool legacyMode, DWORD timeoutMs) {
    SecurityFromText security;
    if (!MakeSecurity(kSecurity, security)) {
        error_ = ::GetLastError();
        return;
    }
    mutex_.reset(
        ::CreateMutexExW(security.get(), W(HandoverMutexName(legacyMode)), 0, SYNCHRONIZE | MUTEX_MODIFY_STATE));
    if (!mutex_) {
        error_ = ::GetLastError();
        return;
    }
    // An abandoned lock (its holder ended) is simply taken over: each
    // registry call is whole, so the value is never half-written.
    hold_.emplace(mutex_.get(), timeoutMs);
}

HandoverLock::~HandoverLock() = default;

}  // namespace tlvr
