#include "converter.h"

#include "job_keys.h"
#include "job_location.h"
#include "job_text.h"
#include "log.h"
#include "product.h"
#include "program.h"
#include "report.h"
#include "text.h"
#include "unique_handle.h"
#include "wide.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace tlvr {
namespace {

// The progress broadcasts of the page loop, sent by a thread of their own: a
// broadcast visits every top-level window of the desktop and costs about as
// much as converting a small page. The loop only moves the page counter on;
// the thread announces every page up to it, one after another in order, and
// none is dropped. The loop's end waits until the last one is sent, so the
// converter never exits with a page unannounced. Without the thread (it
// could not be started) the loop sends each broadcast itself.
class ProgressSender {
public:
    ProgressSender(UINT message, std::uint32_t total) : message_(message), total_(total) {
        thread_.reset(::CreateThread(nullptr, 0, &ProgressSender::Run, this, 0, nullptr));
    }
    ~ProgressSender() { Drain(); }
    ProgressSender(const ProgressSender&) = delete;
    ProgressSender& operator=(const ProgressSender&) = delete;

    void Announce(std::uint32_t page) {
        if (!thread_) {
            Send(page);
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
        static_cast<ProgressSender*>(self)->SendAll();
        return 0;
    }

    void Send(std::uint32_t page) const { (void)::SendNotifyMessageW(HWND_BROADCAST, message_, total_, page); }

    void SendAll() {
        std::uint32_t sent = 0;
        ::AcquireSRWLockExclusive(&lock_);
        for (;;) {
            while (sent == announced_ && !ending_) ::SleepConditionVariableSRW(&changed_, &lock_, INFINITE, 0);
            if (sent == announced_) break;  // ending, and nothing is left
            const std::uint32_t upTo = announced_;
            ::ReleaseSRWLockExclusive(&lock_);
            while (sent != upTo) Send(++sent);
            ::AcquireSRWLockExclusive(&lock_);
        }
        ::ReleaseSRWLockExclusive(&lock_);
    }

    const UINT message_;
    const std::uint32_t total_;
    // Shared by the loop and the thread, guarded by lock_.
    SRWLOCK lock_ = SRWLOCK_INIT;
    CONDITION_VARIABLE changed_ = CONDITION_VARIABLE_INIT;
    std::uint32_t announced_ = 0;  // the page counter as the loop last moved it
    bool ending_ = false;
    UniqueKernelHandle thread_;
};

void Step(const ConverterJob& job, std::u16string_view step) {
    if (job.afterStep) job.afterStep(step);
}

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
    if (::WideCharToMultiByte(codePage, 0, W(converted.data()), static_cast<int>(converted.size()), bytes.data(), size,
                              nullptr, nullptr) != size)
        return false;
    return WriteBytes(file, bytes.data(), bytes.size());
}

// A new text file with the configured mark; none (reported) where it cannot
// be made. A failing mark goes unnoticed: the text follows without it.
UniqueFile CreateTextFile(const std::u16string& name, const ConversionSettings& settings) {
    UniqueFile file(::CreateFileW(W(name), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        ReportError(u"TXT: Failed to create destination file.", 0xF050, 0);
        return file;
    }
    const std::string_view mark = ByteOrderMark(settings.txtEncoding, settings.txtWriteBom != 0);
    if (!mark.empty()) (void)WriteBytes(file.get(), mark.data(), mark.size());
    return file;
}

bool WritePageText(HANDLE file, const std::u16string& text, const ConversionSettings& settings) {
    if (WriteText(file, text, settings.txtEncoding)) return true;
    ReportError(u"TXT: Failed to write destination file.", 0xF051, 0);
    return false;
}

// A text file is on the disk before the job file names it.
bool FlushTextFile(HANDLE file) {
    if (::FlushFileBuffers(file)) return true;
    ReportError(u"TXT: Failed to write destination file.", 0xF051, 0);
    return false;
}

// The text files of the pages, flushed in one row before the job file names
// them: a flush right after each file made every page wait for the disk
// (under Wine some milliseconds a page), while in a row the first flush
// commits the file system's journal for the files after it as well.
bool FlushPageTextFiles(const ConverterJob& job) {
    for (std::size_t k = 1; k < job.textListing.size(); ++k) {
        UniqueFile file(::CreateFileW(W(job.textListing[k].second), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) {
            ReportError(u"TXT: Failed to write destination file.", 0xF051, 0);
            return false;
        }
        if (!FlushTextFile(file.get())) return false;
    }
    return true;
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
    // Most names fit a short buffer; a longer one is asked for again.
    std::vector<wchar_t> buffer(2 * MAX_PATH);
    DWORD n = ::GetFullPathNameW(W(name), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (n >= buffer.size()) {
        buffer.resize(n + std::size_t{1});
        n = ::GetFullPathNameW(W(name), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    }
    if (n > 0 && n < buffer.size()) key = U16(buffer.data(), n);
    if (key.find(u'~') != std::u16string::npos) {
        buffer.resize(32768);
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

// The page named at index i ("" where none is listed).
std::u16string PageName(const ConverterJob& job, std::uint32_t i) {
    const auto found = job.pageNames.find(i);
    return found == job.pageNames.end() ? std::u16string() : found->second;
}

// The first page (by index) whose text file would replace a file the job
// still needs: a page file, the job file, an earlier page's text file. Only
// the pages listed below the count can be reached by the loop.
std::optional<std::uint32_t> FirstClashingPage(const ConverterJob& job, bool separate) {
    std::vector<std::uint32_t> indexes;
    for (const auto& entry : job.pageNames) {
        if (entry.first >= job.pageCount) break;
        indexes.push_back(entry.first);
    }
    const std::vector<std::u16string> pages(job.resolvedPages.begin(), job.resolvedPages.begin() + indexes.size());
    const std::vector<std::u16string> texts(job.resolvedTexts.begin(), job.resolvedTexts.begin() + indexes.size());
    const std::optional<std::size_t> clash = FirstTextNameClash(pages, texts, separate, {job.resolvedJobFile});
    if (!clash) return std::nullopt;
    return indexes[*clash];
}

// A page anywhere but beside the job file was not made by the printer side:
// its text is not written over a file there, nor is it deleted. A page whose
// text would replace a file of the job is refused the same way, before
// anything is written for it; the loop stops there as at any failing page,
// and nothing is lost.
bool PageUsable(const ConverterJob& job, std::uint32_t i, const std::optional<std::uint32_t>& clash) {
    const std::u16string name = PageName(job, i);
    return name.size() >= 8 && LiesBesideJobFile(job.jobPath, name) && clash != std::optional<std::uint32_t>(i);
}

// One text file per page: the page's file holds its whole text (flushed
// with the others before the listing names it).
bool WriteSeparateFile(ConverterJob& job, std::uint32_t i, const std::u16string& name, const std::u16string& text) {
    UniqueFile file = CreateTextFile(name, job.settings);
    if (!file) return false;
    Step(job, u"text file made");
    if (!WritePageText(file.get(), text, job.settings)) return false;
    Step(job, u"text written");
    file.reset();
    Step(job, u"text file closed");
    // Listed only once it holds the whole page: after a failure [TXT] names
    // the pages that came through and nothing else.
    if (job.textListing.empty()) job.textListing.emplace_back(u"Count", u"");
    job.textListing.front().second = NumberText(static_cast<long long>(i) + 1);
    job.textListing.emplace_back(FileKeyName(i), name);
    return true;
}

// The text of one page as its arrangement asks: a file of its own, or the
// job's file (open from page 0 to the end).
bool WriteTextOfPage(ConverterJob& job, UniqueFile& jobTextFile, std::uint32_t i, const std::u16string& textName,
                     std::u16string& text) {
    if (job.settings.txtSeparate != 0) return WriteSeparateFile(job, i, textName, text);
    text.append(u"\r\n");
    if (!WritePageText(jobTextFile.get(), text, job.settings)) return false;
    Step(job, u"text written");
    return true;
}

// The job's one file is listed once it holds every page, so that a job cut
// short is never taken for a whole one.
bool FinishJobTextFile(ConverterJob& job, UniqueFile& jobTextFile, const std::u16string& name) {
    if (!FlushTextFile(jobTextFile.get())) return false;
    Step(job, u"text file flushed");
    jobTextFile.reset();
    Step(job, u"text file closed");
    job.textListing = {{u"Count", NumberText(1)}, {FileKeyName(0), name}};
    return true;
}

// The name of the job file's temporary copy: beside it, and no file the job
// lists.
std::u16string TemporaryJobFileName(const ConverterJob& job) {
    auto taken = [&job](const std::u16string& key) {
        return std::find(job.resolvedPages.begin(), job.resolvedPages.end(), key) != job.resolvedPages.end() ||
               std::find(job.resolvedTexts.begin(), job.resolvedTexts.end(), key) != job.resolvedTexts.end();
    };
    for (int n = 0;; ++n) {
        const std::u16string name = job.jobPath + (n == 0 ? u".tmp" : u"." + NumberText(n) + u".tmp");
        if (!taken(ResolvedNameKey(name))) return name;
    }
}

// The job file as this run leaves it, written whole: [TXT] as listed (other
// keys of the section as they were), [EMF] gone where the pages go. It is
// read again first, so that nothing another program wrote meanwhile is lost.
bool WriteJobFile(ConverterJob& job, bool removePages) {
    if (job.textListing.empty() && !removePages) return true;
    JobProfile current;
    if (!ReadJobProfile(job.jobPath, current)) return false;
    Step(job, u"job file read");
    const std::vector<std::u16string> removed =
        removePages ? std::vector<std::u16string>{u"EMF"} : std::vector<std::u16string>{};
    return ReplaceFileWhole(job.jobPath, TemporaryJobFileName(job), current.Edited(u"TXT", job.textListing, removed),
                            job.afterStep);
}

void DeletePageFiles(ConverterJob& job) {
    LogLine(u"Delete EMF files.");
    std::size_t k = 0;
    for (const auto& [index, page] : job.pageNames) {
        if (index >= job.pageCount) break;
        const bool jobFileItself = job.resolvedPages[k++] == job.resolvedJobFile;
        // A job file that lists itself as a page keeps its one copy.
        if (page.empty() || !LiesBesideJobFile(job.jobPath, page) || jobFileItself) continue;
        ::DeleteFileW(W(page));
    }
    Step(job, u"page files deleted");
}

// Whether the job file could be read and names this printer.
bool ReadJob(ConverterJob& job) {
    if (!ReadJobProfile(job.jobPath, job.jobFile)) return false;
    return job.jobFile.String(u"Device", u"DeviceName") == kProductWord;
}

// The page names of [EMF], in one look at the section: a count far beyond
// the keys listed never has the loop ask for every name up to it.
void ReadPageList(ConverterJob& job) {
    job.pageNames = job.jobFile.FileKeys(u"EMF");
    job.resolvedJobFile = ResolvedNameKey(job.jobPath);
    for (const auto& entry : job.pageNames) {
        const std::u16string& name = entry.second;
        job.resolvedPages.push_back(ResolvedNameKey(name));
        // Short names are left to the loop's own check.
        job.resolvedTexts.push_back(name.size() < 8 ? name : ResolvedNameKey(TextFileName(name)));
    }
    std::uint32_t listed = 0;
    for (const auto& entry : job.pageNames) listed += entry.first < job.pageCount ? 1 : 0;
    if (listed < job.pageCount)
        LogLine(FormatText(u"[EMF] lists %s page file%s for a count of %s.",
                           {NumberText(listed), listed == 1 ? u"" : u"s", NumberText(job.pageCount)}));
}

}  // namespace

bool WriteTextFiles(ConverterJob& job) {
    const bool separate = job.settings.txtSeparate != 0;
    const std::optional<std::uint32_t> clash = FirstClashingPage(job, separate);
    ProgressSender progress(job.progressMessage, job.pageCount);  // drained before the listing is written
    UniqueFile jobTextFile;                                       // one file per job: open from page 0 to the end
    std::u16string jobTextName;
    std::u16string pageText;
    for (std::uint32_t i = 0; i < job.pageCount; ++i) {
        if (!PageUsable(job, i, clash)) {
            Notify(u"TXT: Invalid source image file.", 0xF048);
            return false;
        }
        const std::u16string pageName = PageName(job, i);
        const std::u16string textName = TextFileName(pageName);
        if (!separate && i == 0) {
            jobTextFile = CreateTextFile(textName, job.settings);
            if (!jobTextFile) return false;
            Step(job, u"text file made");
            jobTextName = textName;
        }
        progress.Announce(i + 1);
        pageText.clear();
        if (!job.extraction->ExtractPageText(pageName, pageText)) {
            Notify(separate ? u"TXT: Failed to parse the source EMF file." : u"TXT: Failed to parse source file.",
                   0xF049);
            return false;
        }
        if (!WriteTextOfPage(job, jobTextFile, i, textName, pageText)) return false;
    }
    return !jobTextFile || FinishJobTextFile(job, jobTextFile, jobTextName);
}

int ConverterMain(ConverterJob& job, const std::u16string& commandLine) {
    SetProgram(ProgramKind::Converter);
    ReadCommonSettings();

    // A path longer than a job path can be is refused like a missing file.
    job.jobPath = JobPathFromCommandLine(commandLine);
    bool exists = false;
    if (job.jobPath.size() <= kMaxJobPathChars) {
        WIN32_FIND_DATAW found;
        UniqueFind search(::FindFirstFileW(W(job.jobPath), &found));
        exists = static_cast<bool>(search);
    }
    if (!exists) {
        Notify(u"Invalid command line parameter.", 0xF011);
        return 0;
    }
    if (!ReadJob(job)) return 1;
    if (LogSwitchOn() && !OpenLog()) return 0;

    job.pageCount = job.jobFile.Number(u"EMF", u"Count");
    if (job.pageCount == 0) {
        Notify(u"No pages to process.", 0xF012);
        return 0;
    }
    ReadPageList(job);
    job.progressMessage = ::RegisterWindowMessageW(W(FormatText(u"%s progress message", {kProductWord})));
    if (!ReadConversionSettings(job.settings)) return 1;

    bool result = true;
    if (job.settings.txtEnabled) {
        job.extraction = std::make_unique<PageExtraction>(job.settings.keepFormatting != 0);
        result = WriteTextFiles(job);
        // The pages' text files listed, whether the loop came through or not.
        if (job.settings.txtSeparate != 0 && !job.textListing.empty()) {
            if (FlushPageTextFiles(job)) {
                Step(job, u"text files flushed");
            } else {
                job.textListing.clear();
                result = false;
            }
        }
    }
    // After a failed page loop the pages are the only whole copy of the job:
    // they and [EMF] stay, so that nothing printed is lost. They go only once
    // the job file no longer lists them.
    const bool removePages = !job.settings.emfEnabled && result;
    if (!WriteJobFile(job, removePages)) {
        result = false;
        LogLine(u"EMF files kept: the job file could not be written.");
    } else if (removePages) {
        DeletePageFiles(job);
    } else if (!job.settings.emfEnabled) {
        LogLine(u"EMF files kept: the page loop failed.");
    }
    if (LogSwitchOn()) {
        WriteLogLine(u"Converter exits.");
        CloseLog();
    }
    return result ? 0 : 1;
}

}  // namespace tlvr
