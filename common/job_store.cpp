/*
 * Builds the registry paths and SDDL access lists of the job store, makes and checks its keys, and
 * names, reads and lists the job values in them. CreateJobKey makes the jobs key and then the
 * requested subkey, refuses one that exists with a foreign owner, and restates a new key's list.
 * NewJobValueName gives fixed-width hex names, so ListStoredJobs can order a key's values by
 * sorting their names.
 */
#include "job_store.h"

#include "object_trust.h"
#include "program.h"
#include "text.h"
#include "wide.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace tlvr {
namespace {

// A job path holds at most this many UTF-16 units; every buffer adds one for the terminator.
constexpr std::size_t kMaxJobPathChars = 259;

// The printer side's accounts may do anything with the keys; they make them.
constexpr char16_t kPrinterSide[] = u"(A;;KA;;;SY)(A;;KA;;;BA)(A;;KA;;;LS)(A;;KA;;;NS)";
// Read the values, list and watch the key, and set and remove values.
constexpr char16_t kTakerRights[] = u"0x2001b";

std::u16string HexText(unsigned long long value, int digits) {
    // Room for sixteen hex digits and the terminator; the width pads with zeros, so HexText(0x1f,
    // 8) gives "0000001f".
    char buffer[17];
    std::snprintf(buffer, sizeof buffer, "%0*llx", digits, value);
    return AsciiToUtf16(buffer);
}

}  // namespace

std::u16string JobStoreKeyPath() { return SettingsKeyPath() + u"\\Jobs"; }
std::u16string UserJobKeyPath(const std::u16string& userName) { return JobStoreKeyPath() + u"\\" + userName; }
std::u16string SharedJobKeyPath() { return JobStoreKeyPath() + u"\\Shared"; }

// Every user may read and watch the jobs key, to find the key meant for it;
// its subkeys carry lists of their own.
std::u16string JobStoreSecurity() { return u"D:P" + std::u16string(kPrinterSide) + u"(A;;KR;;;BU)"; }

std::u16string UserJobKeySecurity(const std::u16string& userSid) {
    return u"D:P" + std::u16string(kPrinterSide) + u"(A;;" + kTakerRights + u";;;" + userSid + u")";
}

std::u16string SharedJobKeySecurity() {
    return u"D:P" + std::u16string(kPrinterSide) + u"(A;;" + kTakerRights + u";;;BU)";
}

UniqueKey CreateJobKey(const std::u16string& subkey, const std::u16string& sddl, REGSAM access, LONG& error) {
    // Index 0 is the jobs key with its own list and index 1 the subkey with sddl; the parent is
    // made first, and only the subkey's handle is returned.
    const std::u16string paths[] = {JobStoreKeyPath(), JobStoreKeyPath() + u"\\" + subkey};
    const std::u16string descriptors[] = {JobStoreSecurity(), sddl};
    UniqueKey key;
    for (int i = 0; i < 2; ++i) {
        SecurityFromText security;
        if (!MakeSecurity(descriptors[i], security)) {
            error = static_cast<LONG>(::GetLastError());
            return {};
        }
        key.reset();
        DWORD disposition = 0;
        // READ_CONTROL is added so that the owner of an existing key can be read.
        error = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, W(paths[i]), 0, nullptr, 0, access | READ_CONTROL, security.get(),
                                  key.put(), &disposition);
        if (error != ERROR_SUCCESS) return {};
        DWORD ownerError = 0;
        if (disposition == REG_OPENED_EXISTING_KEY &&
            OwnerOfObject(key.get(), SE_REGISTRY_KEY, ownerError) == OwnerVerdict::Foreign) {
            error = ERROR_ACCESS_DENIED;
            return {};
        }
        // The list is given again once the key is made: some systems (Wine)
        // make a key with the list of its parent whatever the create asked for.
        if (disposition == REG_CREATED_NEW_KEY) {
            UniqueKey writable;
            // A failed open with WRITE_DAC or a failed set is ignored, and the key keeps the list
            // its create gave it.
            if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, W(paths[i]), 0, WRITE_DAC, writable.put()) == ERROR_SUCCESS)
                (void)::RegSetKeySecurity(writable.get(),
                                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                          security.descriptor.get());
        }
    }
    return key;
}

std::u16string NewJobValueName() {
    static std::atomic<unsigned> counter{0};
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    // The FILETIME counts 100-ns ticks in 64 bits, so 16 hex digits hold it; because every part is
    // fixed-width, names compare by time first, then process id, then counter.
    const unsigned long long time = (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    return HexText(time, 16) + u"-" + HexText(::GetCurrentProcessId(), 8) + u"-" + HexText(counter++, 8);
}

bool ReadJobPath(HKEY key, const std::u16string& valueName, std::u16string& path, LONG& error) {
    wchar_t buffer[kMaxJobPathChars + 1] = {};
    DWORD size = sizeof buffer;
    error = ::RegQueryValueExW(key, W(valueName), nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    if (error != ERROR_SUCCESS) return false;
    // size comes back in bytes. A 259-unit path with its terminator passes, while 260 units
    // without one give ERROR_MORE_DATA, as does a value too long for the buffer, which the query
    // itself rejects.
    const std::size_t units = size / sizeof(wchar_t);
    std::size_t length = 0;
    while (length < units && buffer[length] != L'\0') ++length;
    if (length > kMaxJobPathChars) {
        error = ERROR_MORE_DATA;
        return false;
    }
    path = U16(buffer, length);
    return true;
}

std::vector<StoredJob> ListStoredJobs(const std::u16string& keyPath) {
    std::vector<StoredJob> jobs;
    UniqueKey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, W(keyPath), 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) return jobs;
    for (DWORD index = 0;; ++index) {
        // Value names are ours and short; a longer one is no job of ours.
        wchar_t name[256] = {};
        DWORD nameSize = 256;
        wchar_t data[kMaxJobPathChars + 1] = {};
        DWORD dataSize = sizeof data;
        DWORD type = 0;
        const LONG result = ::RegEnumValueW(key.get(), index, name, &nameSize, nullptr, &type,
                                            reinterpret_cast<BYTE*>(data), &dataSize);
        if (result == ERROR_NO_MORE_ITEMS) break;
        // Other failures skip the index; with ERROR_MORE_DATA the value is still listed, marked
        // unreadable with an empty job file.
        if (result != ERROR_SUCCESS && result != ERROR_MORE_DATA) continue;
        std::size_t length = 0;
        while (result == ERROR_SUCCESS && length < dataSize / sizeof(wchar_t) && data[length] != L'\0') ++length;
        const bool readable = result == ERROR_SUCCESS && length > 0 && length <= kMaxJobPathChars;
        jobs.push_back(
            StoredJob{keyPath, U16(name, nameSize), readable ? U16(data, length) : std::u16string(), false, readable});
    }
    // Enumeration order is not guaranteed; sorting the fixed-width names puts earlier times first.
    std::sort(jobs.begin(), jobs.end(),
              [](const StoredJob& a, const StoredJob& b) { return a.valueName < b.valueName; });
    return jobs;
}

}  // namespace tlvr
