#include "converter.h"

#include "job_keys.h"
#include "job_location.h"
#include "job_text.h"
#include "jobfile.h"
#include "log.h"
#include "page_extract.h"
#include "product.h"
#include "program.h"
#include "report.h"
#include "settings.h"
#include "text.h"
#include "unique_handle.h"
#include "wide.h"

#include <optional>
#include <vector>

namespace tlvr {
namespace {

UINT g_progressMessage = 0;
std::uint32_t g_progressTotal = 0;
std::uint32_t g_pageCounter = 0;

void SendProgress(std::uint32_t page) {
    (void)::SendNotifyMessageW(HWND_BROADCAST, g_progressMessage, g_progressTotal, page);
}

// The progress broadcasts of the page loop, sent by a thread of their own: a
// broadcast visits every top-level window of the desktop and costs about as
// much as converting a small page. The loop only moves the page counter on;
// the thread announces every page up to it, one after another in order, and
// none is dropped. The loop's end waits until the last one is sent, so the
// converter never exits with a page unannounced. Without the thread (it
// could not be started) the loop sends each broadcast itself.
class ProgressSender {
public:
    ProgressSender() {
        thread_.reset(::CreateThread(nullptr, 0, &ProgressSender::Run, this, 0, nullptr));
    }
    ~ProgressSender() { Drain(); }
    ProgressSender(const ProgressSender&) = delete;
    ProgressSender& operator=(const ProgressSender&) = delete;

    void Announce(std::uint32_t page) {
        if (!thread_) {
            SendProgress(page);
            return;
        }
        ::AcquireSRWLockExclusive(&lock_);
        announced_ = page;
        ::ReleaseSRWLockExclusive(&lock_);
        ::WakeConditionVariable(&changed_);
    }

    // Returns once every announced page has been broadcast.
    void Drain() {
        if (!thread_) return;
        ::AcquireSRWLockExclusive(&lock_);
        ending_ = true;
        ::ReleaseSRWLockExclusive(&lock_);
        ::WakeConditionVariable(&changed_);
        ::WaitForSingleObject(thread_.get(), INFINITE);
        thread_.reset();
    }

private:
    static DWORD WINAPI Run(void* self) {
        static_cast<ProgressSender*>(self)->Send();
        return 0;
    }

    void Send() {
        std::uint32_t sent = 0;
        ::AcquireSRWLockExclusive(&lock_);
        for (;;) {
            while (sent == announced_ && !ending_) ::SleepConditionVariableSRW(&changed_, &lock_, INFINITE, 0);
            if (sent == announced_) break;  // ending, and nothing is left
            const std::uint32_t upTo = announced_;
            ::ReleaseSRWLockExclusive(&lock_);
            while (sent != upTo) SendProgress(++sent);
            ::AcquireSRWLockExclusive(&lock_);
        }
        ::ReleaseSRWLockExclusive(&lock_);
    }

    SRWLOCK lock_ = SRWLOCK_INIT;
    CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
    std::uint32_t announced_ = 0;  // the page counter as the loop last moved it
    bool ending_ = false;
    UniqueKernelHandle thread_;
};

bool WriteBytes(HANDLE file, const void* data, std::size_t size) {
    DWORD written = 0;
    if (!::WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr)) return false;
    if (written != size) {
        ::SetLastError(ERROR_WRITE_FAULT);
        return false;
    }
    return true;
}

// Writes the text in the configured encoding. A conversion to a code page
// measures first, converts once into a buffer of its own and releases it.
bool WriteText(HANDLE file, const std::u16string& text, std::uint32_t encoding) {
    if (encoding == 1) return WriteBytes(file, text.data(), text.size() * sizeof(char16_t));
    const UINT codePage = encoding == 2 ? CP_UTF8 : CP_ACP;
    const std::u16string_view converted = std::u16string_view(text).substr(0, text.find(u'\0'));
    if (converted.empty()) return true;
    const int size = ::WideCharToMultiByte(codePage, 0, W(converted.data()), static_cast<int>(converted.size()),
                                           nullptr, 0, nullptr, nullptr);
    if (size <= 0) return false;
    std::vector<char> bytes(static_cast<std::size_t>(size));
    if (::WideCharToMultiByte(codePage, 0, W(converted.data()), static_cast<int>(converted.size()), bytes.data(),
                              size, nullptr, nullptr) != size)
        return false;
    return WriteBytes(file, bytes.data(), bytes.size());
}

UniqueFile CreateTextFile(const std::u16string& name) {
    return UniqueFile(
        ::CreateFileW(W(name), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

void WriteMark(HANDLE file, const ConversionSettings& settings) {
    const std::string_view mark = ByteOrderMark(settings.txtEncoding, settings.txtWriteBom != 0);
    if (!mark.empty()) (void)WriteBytes(file, mark.data(), mark.size());
}

// The page names of [EMF]; a count beyond the keys listed reads no further
// than they go (the names after them are empty anyway).
std::vector<std::u16string> ReadPageNames(const std::u16string& jobPath, std::uint32_t pageCount) {
    const std::uint32_t listed = ListedFileKeysEnd(jobPath, u"EMF");
    const std::uint32_t end = pageCount < listed ? pageCount : listed;
    std::vector<std::u16string> names;
    names.reserve(end);
    for (std::uint32_t i = 0; i < end; ++i) names.push_back(ReadJobString(jobPath, u"EMF", FileKeyName(i)));
    return names;
}

// A name as the file system resolves it, for comparing: the full path
// (relative parts, '/' and the dots and blanks that end a name as the
// platform drops them), short forms in their long form, upper case by the
// platform's own table. Only a name with a '~' can hold a short form (the
// ones the file system makes have one), so others are not looked up: on a
// folder of thousands of pages each look-up may cost a pass over the folder.
std::u16string ResolvedNameKey(const std::u16string& name) {
    if (name.empty()) return name;
    std::u16string key = name;
    std::vector<wchar_t> buffer(32768);
    DWORD n = ::GetFullPathNameW(W(name), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (n > 0 && n < buffer.size()) key = U16(buffer.data(), n);
    if (key.find(u'~') != std::u16string::npos) {
        // The whole name where the file is there; else its folder, and the
        // last part as it stands (a name that is not there is no short form).
        n = ::GetLongPathNameW(W(key), buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n > 0 && n < buffer.size()) {
            key = U16(buffer.data(), n);
        } else if (const std::size_t slash = key.rfind(u'\\'); slash != std::u16string::npos) {
            const std::u16string folder = key.substr(0, slash);
            n = ::GetLongPathNameW(W(folder), buffer.data(), static_cast<DWORD>(buffer.size()));
            if (n > 0 && n < buffer.size()) key = U16(buffer.data(), n) + key.substr(slash);
        }
    }
    ::CharUpperBuffW(W(key.data()), static_cast<DWORD>(key.size()));
    return key;
}

// Each page's name and the name of its text file, resolved for comparing.
struct ResolvedNames {
    std::vector<std::u16string> pages, texts;
};
ResolvedNames ResolveNames(const std::vector<std::u16string>& pageNames) {
    ResolvedNames resolved;
    resolved.pages.reserve(pageNames.size());
    resolved.texts.reserve(pageNames.size());
    for (const std::u16string& page : pageNames) {
        resolved.pages.push_back(ResolvedNameKey(page));
        // Short names are left to the loop's own check.
        resolved.texts.push_back(page.size() < 8 ? page : ResolvedNameKey(TextFileName(page)));
    }
    return resolved;
}

// [TXT] as this run leaves it. The platform's profile functions rewrite the
// whole job file on every write, so a key written per page would make a job
// cost the square of its pages; the keys are kept here instead and written in
// one piece when the page loop ends, on every way out of it (the last page
// done, a failing page, running out of memory). Earlier keys of the section
// that this run does not set stay as they were. A converter that dies on the
// way leaves [TXT] as it found it: the text files of the pages done are on
// disk, but nothing lists them, so no one takes a part of the job for all of it.
class TextListing {
public:
    explicit TextListing(const std::u16string& jobPath) : jobPath_(jobPath) {}
    ~TextListing() {
        try {
            Write();
        } catch (...) {
            // Out of memory while leaving: [TXT] stays as it was before the run.
        }
    }
    TextListing(const TextListing&) = delete;
    TextListing& operator=(const TextListing&) = delete;

    // One text file per page: the page's file holds its whole text.
    void AddPage(std::uint32_t index, const std::u16string& textName) {
        count_ = NumberText(static_cast<long long>(index) + 1);
        files_.emplace_back(FileKeyName(index), textName);
    }
    // One text file per job: it holds every page.
    void SetJobFile(const std::u16string& textName) {
        count_ = NumberText(1);
        files_.clear();
        files_.emplace_back(FileKeyName(0), textName);
    }

private:
    void Write() {
        if (files_.empty()) return;
        std::vector<std::pair<std::u16string, std::u16string>> keys;
        keys.reserve(files_.size() + 1);
        keys.emplace_back(u"Count", count_);
        keys.insert(keys.end(), files_.begin(), files_.end());
        const std::u16string lines = SectionWithKeys(ReadSectionLines(), keys);
        (void)::WritePrivateProfileSectionW(L"TXT", W(lines), W(jobPath_));
        files_.clear();
    }

    std::u16string ReadSectionLines() const {
        // A section that fills the buffer up to its last two characters was
        // cut (the platform's sign of a short buffer).
        std::vector<wchar_t> lines(32768, L'\0');
        for (;;) {
            const DWORD n = ::GetPrivateProfileSectionW(L"TXT", lines.data(), static_cast<DWORD>(lines.size()),
                                                        W(jobPath_));
            if (n + 2 < lines.size()) return U16(lines.data(), n);
            lines.assign(lines.size() * 2, L'\0');
        }
    }

    const std::u16string& jobPath_;
    std::u16string count_;
    std::vector<std::pair<std::u16string, std::u16string>> files_;
};

void DeletePageFiles(const std::u16string& jobPath, std::uint32_t pageCount) {
    LogLine(u"Delete EMF files.");
    for (const std::u16string& page : ReadPageNames(jobPath, pageCount))
        if (!page.empty() && LiesBesideJobFile(jobPath, page)) ::DeleteFileW(W(page));
    DeleteJobSection(jobPath, u"EMF");
}

}  // namespace

bool WriteTextFiles(const std::u16string& jobPath, std::uint32_t pageCount) {
    const ConversionSettings& settings = GetConversionSettings();
    const bool separate = settings.txtSeparate != 0;
    const std::vector<std::u16string> pageNames = ReadPageNames(jobPath, pageCount);
    const ResolvedNames resolved = ResolveNames(pageNames);
    const std::optional<std::size_t> clash = FirstTextNameClash(resolved.pages, resolved.texts, separate);
    TextListing listing(jobPath);  // written when the loop ends, however it ends
    ProgressSender progress;       // drained before the listing is written
    PrinterJobScope printerJob;  // one printer context for all pages of the job
    UniqueFile jobFile;  // one file per job: open from page 0 to the end
    std::u16string jobTextName;
    std::u16string pageText;
    for (std::uint32_t i = 0; i < pageCount; ++i) {
        const std::u16string pageName = i < pageNames.size() ? pageNames[i] : std::u16string();
        // A page anywhere but beside the job file was not made by the printer
        // side: its text is not written over a file there, nor is it deleted.
        // A page whose text would replace a page file or another page's text
        // is refused the same way, before anything is written for it; the
        // loop stops there as at any failing page, and nothing is lost.
        if (pageName.size() < 8 || !LiesBesideJobFile(jobPath, pageName) || clash == std::optional<std::size_t>(i)) {
            Notify(u"TXT: Invalid source image file.", 0xF048);
            return false;
        }
        const std::u16string textName = TextFileName(pageName);
        if (separate) {
            progress.Announce(++g_pageCounter);
            pageText.clear();
            if (!ExtractPageText(pageName, pageText)) {
                Notify(u"TXT: Failed to parse the source EMF file.", 0xF049);
                return false;
            }
            UniqueFile file = CreateTextFile(textName);
            if (!file) {
                ReportError(u"TXT: Failed to create destination file.", 0xF050, 0);
                return false;
            }
            WriteMark(file.get(), settings);
            if (!WriteText(file.get(), pageText, settings.txtEncoding)) {
                ReportError(u"TXT: Failed to write destination file.", 0xF051, 0);
                return false;
            }
            // Listed only once it holds the whole page: after a failure [TXT]
            // names the pages that came through and nothing else.
            listing.AddPage(i, textName);
        } else {
            if (i == 0) {
                jobFile = CreateTextFile(textName);
                if (!jobFile) {
                    ReportError(u"TXT: Failed to create destination file.", 0xF050, 0);
                    return false;
                }
                WriteMark(jobFile.get(), settings);
                jobTextName = textName;
            }
            pageText.clear();
            progress.Announce(++g_pageCounter);
            if (!ExtractPageText(pageName, pageText)) {
                Notify(u"TXT: Failed to parse source file.", 0xF049);
                return false;
            }
            pageText.append(u"\r\n");
            if (!WriteText(jobFile.get(), pageText, settings.txtEncoding)) {
                ReportError(u"TXT: Failed to write destination file.", 0xF051, 0);
                return false;
            }
        }
    }
    if (jobFile) {
        // The job's one file is listed once it holds every page, so that a
        // job cut short is never taken for a whole one.
        jobFile.reset();
        listing.SetJobFile(jobTextName);
    }
    return true;
}

int ConverterMain(const std::u16string& commandLine) {
    SetProgram(ProgramKind::Converter);
    ReadCommonSettings();

    // A path longer than a job path can be is refused like a missing file.
    const std::u16string jobPath = JobPathFromCommandLine(commandLine);
    bool exists = false;
    if (jobPath.size() <= kMaxJobPathChars) {
        WIN32_FIND_DATAW found;
        UniqueFind search(::FindFirstFileW(W(jobPath), &found));
        exists = static_cast<bool>(search);
    }
    if (!exists) {
        Notify(u"Invalid command line parameter.", 0xF011);
        return 0;
    }
    if (ReadJobString(jobPath, u"Device", u"DeviceName") != kProductWord) return 1;
    if (LogSwitchOn() && !OpenLog()) return 0;

    const std::uint32_t pageCount = ReadJobInt(jobPath, u"EMF", u"Count");
    if (pageCount == 0) {
        Notify(u"No pages to process.", 0xF012);
        return 0;
    }
    g_progressMessage = ::RegisterWindowMessageW(W(FormatText(u"%s progress message", {kProductWord})));
    if (!ReadConversionSettings()) return 1;

    bool result = true;
    if (GetConversionSettings().txtEnabled) {
        g_progressTotal = pageCount;
        result = WriteTextFiles(jobPath, pageCount);
    }
    // After a failed page loop the pages are the only whole copy of the job:
    // they and [EMF] stay, so that nothing printed is lost.
    if (!GetConversionSettings().emfEnabled) {
        if (result) DeletePageFiles(jobPath, pageCount);
        else LogLine(u"EMF files kept: the page loop failed.");
    }
    FlushJobFiles();
    if (LogSwitchOn()) {
        WriteLogLine(u"Converter exits.");
        CloseLog();
    }
    return result ? 0 : 1;
}

}  // namespace tlvr
