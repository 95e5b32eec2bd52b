/*
 * Reads a job description file whole from the disk into a JobProfile and gives the profile its
 * 8-bit conversions through the platform's code-page functions. LoadJobProfile opens, bounds and
 * reads the file, and reports an error code with a text prefix. ReadJobProfile turns a missing
 * file into an empty profile when asked; otherwise it logs the prefix, the path and the code.
 */
#include "job_profile_file.h"

#include "log.h"
#include "text.h"
#include "unique_handle.h"
#include "wide.h"

#include <windows.h>

#include <vector>

namespace tlvr {
namespace {

// Every encoding other than UTF-8 maps to the ANSI code page.
UINT CodePageOf(ProfileEncoding encoding) noexcept { return encoding == ProfileEncoding::Utf8 ? CP_UTF8 : CP_ACP; }

std::u16string DecodeBytes(ProfileEncoding encoding, std::string_view bytes) {
    if (bytes.empty()) return {};
    const UINT codePage = CodePageOf(encoding);
    // The first call, with no buffer, asks only for the length in UTF-16 units; a failed or empty
    // conversion gives an empty string rather than an error.
    const int n = ::MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (n <= 0) return {};
    std::vector<wchar_t> text(static_cast<std::size_t>(n));
    ::MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), n);
    return U16(text.data(), text.size());
}

std::string EncodeText(ProfileEncoding encoding, std::u16string_view text) {
    if (text.empty()) return {};
    const UINT codePage = CodePageOf(encoding);
    const int n =
        ::WideCharToMultiByte(codePage, 0, W(text.data()), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string bytes(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(codePage, 0, W(text.data()), static_cast<int>(text.size()), bytes.data(), n, nullptr,
                          nullptr);
    return bytes;
}

constexpr ProfileCodec kPlatformCodec{DecodeBytes, EncodeText};

bool LoadJobProfile(const std::u16string& path, JobProfile& profile, DWORD& error, const char16_t*& failure) {
    UniqueFile file(::CreateFileW(W(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size{};
    if (!file || !::GetFileSizeEx(file.get(), &size)) {
        error = ::GetLastError();
        failure = u"Failed to open the job file";
        return false;
    }
    // A job file lists page names: one far larger than any job is not one.
    if (size.QuadPart > (LONGLONG{1} << 30)) {
        error = ERROR_FILE_TOO_LARGE;
        failure = u"Job file too large:";
        return false;
    }
    std::string bytes(static_cast<std::size_t>(size.QuadPart), '\0');
    DWORD read = 0;
    // An empty file skips the read and yields a profile of no bytes; a read shorter than the size
    // counts as a failure.
    if (!bytes.empty() && (!::ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) ||
                           read != bytes.size())) {
        error = ::GetLastError();
        failure = u"Failed to read the job file";
        return false;
    }
    profile = JobProfile(std::move(bytes), kPlatformCodec);
    return true;
}

}  // namespace

const ProfileCodec& PlatformProfileCodec() noexcept { return kPlatformCodec; }

bool ReadJobProfile(const std::u16string& path, JobProfile& profile, MissingJobFile missing) {
    DWORD error = 0;
    const char16_t* failure = u"";
    if (LoadJobProfile(path, profile, error, failure)) return true;
    // Only a missing file or folder is forgiven, so a denied file is still logged in Empty mode;
    // on any failure the caller's profile keeps what it held, since only success assigns it.
    if (missing == MissingJobFile::Empty && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)) {
        profile = JobProfile();
        return true;
    }
    // The prefix comes first, so an open that fails gives, for example, "Failed to open the job
    // file C:\j\a.ini (error 5)."
    LogLine(FormatText(u"%s %s (error %d).", {failure, path, static_cast<long long>(error)}));
    return false;
}

}  // namespace tlvr
