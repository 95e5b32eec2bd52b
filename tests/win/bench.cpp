/*
 * Test-bench helpers that start and stop the programs under test, poll for conditions, edit the
 * registry and read the UTF-16 log, and talk to helper executables (listener.exe, boxwatch.exe)
 * through text files in a scratch folder. Most waiting goes through WaitFor, which polls a
 * condition, and through WaitExit, which ends any process that outlives its timeout, so no test
 * blocks for good. Listener and BoxWatcher each start a helper process at construction, and their
 * readers parse the lines that helper writes. The later sections build raw EMF records byte by
 * byte, record pages through the TALVERIN printer, write multi-page job files and end leftover
 * programs between runs.
 */
#include "bench.h"

#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <fstream>
#include <sstream>

namespace bench {

// The result keeps its trailing backslash so that a file name can be appended directly. If the
// path holds no backslash, find_last_of gives npos, npos + 1 wraps to 0, and the result is empty.
std::wstring BinDir() {
    wchar_t buffer[MAX_PATH * 4];
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH * 4);
    std::wstring path(buffer, n);
    return path.substr(0, path.find_last_of(L'\\') + 1);
}

std::wstring BinPath(const std::wstring& name) { return BinDir() + name; }

std::wstring ScratchDir() {
    // The static lambda creates the folder once per process. The CreateDirectoryW result is
    // ignored, so a folder that already exists is no error.
    static const std::wstring dir = [] {
        const std::wstring d = L"C:\\tlvr_test\\";
        ::CreateDirectoryW(L"C:\\tlvr_test", nullptr);
        return d;
    }();
    return dir;
}

std::wstring Quoted(const std::wstring& path) { return L"\"" + path + L"\""; }

tlvr::ProcessHandles StartProcess(const std::wstring& commandLine) {
    tlvr::ProcessHandles result;
    std::wstring line = commandLine;
    // The programs' own console output stays out of the test report.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    // The NUL handle is created inheritable so that the child can use it as its standard input,
    // output and error.
    tlvr::UniqueFile nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                       OPEN_EXISTING, 0, nullptr));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (nul) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = startup.hStdOutput = startup.hStdError = nul.get();
    }
    // Under Wine a start among many at once now and then fails with a
    // transient error (1359 was seen); the programs retry such starts, and so
    // does the bench, so that a test fails for what it tests.
    constexpr int kAttempts = 3;
    DWORD error = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (attempt > 0) ::Sleep(200);
        PROCESS_INFORMATION info{};
        // Handles are inherited only when NUL was opened; otherwise the child keeps the default
        // standard handles. Failing every attempt returns empty handles, which WaitExit reports as
        // kTimedOut.
        if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, nul ? TRUE : FALSE, 0, nullptr, nullptr, &startup,
                             &info)) {
            result.process.reset(info.hProcess);
            result.thread.reset(info.hThread);
            result.processId = info.dwProcessId;
            return result;
        }
        error = ::GetLastError();
        std::fprintf(stderr, "bench: start of %ls failed (error %lu)\n", commandLine.c_str(), error);
        line = commandLine;  // the call may have written into its buffer
    }
    return result;
}

// Returns kTimedOut for empty handles, for a process still running at the timeout (which is
// terminated with kTimedOut as its exit code), and when the exit code cannot be read. A process
// that itself exits with that value looks the same.
DWORD WaitExit(tlvr::ProcessHandles& process, DWORD timeoutMs) {
    if (!process.process) return kTimedOut;
    if (::WaitForSingleObject(process.process.get(), timeoutMs) != WAIT_OBJECT_0) {
        ::TerminateProcess(process.process.get(), kTimedOut);
        ::WaitForSingleObject(process.process.get(), 5000);
        return kTimedOut;
    }
    DWORD code = kTimedOut;
    ::GetExitCodeProcess(process.process.get(), &code);
    return code;
}

DWORD Run(const std::wstring& commandLine, DWORD timeoutMs) {
    tlvr::ProcessHandles process = StartProcess(commandLine);
    return WaitExit(process, timeoutMs);
}

// The condition is checked at least once, even with a timeout of 0, and is polled every 20 ms.
// GetTickCount64 is used so that the elapsed time does not wrap.
bool WaitFor(const std::function<bool()>& condition, DWORD timeoutMs) {
    const ULONGLONG start = ::GetTickCount64();
    for (;;) {
        if (condition()) return true;
        if (::GetTickCount64() - start >= timeoutMs) return false;
        ::Sleep(20);
    }
}

namespace {

// The RegCreateKeyExW result is not checked, so a failed open or create leaves the key empty.
tlvr::UniqueKey CreateKey(HKEY root, const std::wstring& path) {
    tlvr::UniqueKey key;
    ::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
    return key;
}

}  // namespace

void SetDword(HKEY root, const std::wstring& path, const std::wstring& name, DWORD value) {
    tlvr::UniqueKey key = CreateKey(root, path);
    ::RegSetValueExW(key.get(), name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

// The size counts the terminating null: "nt40" is stored as (4 + 1) * 2 = 10 bytes.
void SetString(HKEY root, const std::wstring& path, const std::wstring& name, const std::wstring& value) {
    tlvr::UniqueKey key = CreateKey(root, path);
    ::RegSetValueExW(key.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

void SetBinary(HKEY root, const std::wstring& path, const std::wstring& name, const std::vector<BYTE>& data,
               DWORD type) {
    tlvr::UniqueKey key = CreateKey(root, path);
    ::RegSetValueExW(key.get(), name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
}

// The results of both calls are ignored, so a key that is already gone is no error. The second
// call removes the key itself if the first call left it in place.
void DeleteTree(HKEY root, const std::wstring& path) { ::RegDeleteTreeW(root, path.c_str()); ::RegDeleteKeyW(root, path.c_str()); }

bool ValueExists(HKEY root, const std::wstring& path, const std::wstring& name) {
    tlvr::UniqueKey key;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) return false;
    // Passing null type and buffer pointers only tests whether the value is there; its data is
    // never read.
    return ::RegQueryValueExW(key.get(), name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

namespace {

// Deletes only the files directly in the folder; subfolders and their contents stay. A missing
// folder does nothing.
void DeleteFilesIn(const std::wstring& folder) {
    WIN32_FIND_DATAW found;
    HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) ::DeleteFileW((folder + L"\\" + found.cFileName).c_str());
    } while (::FindNextFileW(find, &found));
    ::FindClose(find);
}

}  // namespace

void ClearJobRecords() {
    WIN32_FIND_DATAW found;
    HANDLE find = ::FindFirstFileW(L"C:\\users\\*", &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name != L"." && name != L"..") DeleteFilesIn(L"C:\\users\\" + name + L"\\AppData\\Local\\TALVERIN\\Records");
        } while (::FindNextFileW(find, &found));
        ::FindClose(find);
    }
    DeleteFilesIn(L"C:\\ProgramData\\TALVERIN\\Claims");
}

void ResetSettings() {
    DeleteTree(HKEY_LOCAL_MACHINE, L"Software\\TALVERIN");
    DeleteTree(HKEY_CURRENT_USER, L"Software\\TALVERIN");
    ClearJobRecords();
}

std::wstring LogPath() { return L"C:\\vp_log.txt"; }

// The attributes are reset first so that a read-only log can still be deleted. RemoveDirectoryW
// covers tests that put a directory at the log path to make it impossible to open.
void DeleteLog() {
    ::SetFileAttributesW(LogPath().c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(LogPath().c_str());
    ::RemoveDirectoryW(LogPath().c_str());
}

std::vector<BYTE> ReadFileBytes(const std::wstring& path) {
    std::vector<BYTE> bytes;
    // The wide share mode lets the file be read while a program still has it open for writing. A
    // file that cannot be opened gives an empty vector.
    tlvr::UniqueFile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return bytes;
    BYTE chunk[65536];
    DWORD read = 0;
    while (::ReadFile(file.get(), chunk, sizeof chunk, &read, nullptr) && read > 0) bytes.insert(bytes.end(), chunk, chunk + read);
    return bytes;
}

bool FileExists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void WriteFileBytes(const std::wstring& path, const std::string& bytes) {
    // CREATE_ALWAYS truncates any existing file. A failure to open is silent and writes nothing.
    tlvr::UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD written = 0;
    if (file) ::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

namespace {

// tab must be at least 24 because the stamp fills the 24 characters just before it. With tab at 24
// the stamp starts the line; with tab at 25 the one extra leading character must be a digit, which
// allows a five-digit year.
bool IsStamped(const std::wstring& line) {
    // "YYYY-MM-DD hh:mm:ss.mmm:\t" with a year of at least four digits.
    const size_t tab = line.find(L'\t');
    if (tab == std::wstring::npos || tab < 24) return false;
    const std::wstring stamp = line.substr(tab - 24, 24);
    const wchar_t* shape = L"0000-00-00 00:00:00.000:";
    for (size_t i = 0; i < 24; ++i) {
        if (shape[i] == L'0' ? !iswdigit(stamp[i]) : stamp[i] != shape[i]) return false;
    }
    for (size_t i = 0; i < tab - 24; ++i)
        if (!iswdigit(line[i])) return false;
    return true;
}

}  // namespace

// The log is read as UTF-16LE with a leading FF FE mark skipped and an odd last byte dropped. Each
// stamped line starts an entry holding the text after its tab, and an unstamped line is joined to
// the previous entry with CRLF. An unstamped line seen before any stamped line becomes its own
// entry, prefixed with "<unstamped>".
std::vector<std::wstring> LogEntries() {
    const std::vector<BYTE> bytes = ReadFileBytes(LogPath());
    std::wstring text;
    size_t start = (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) ? 2 : 0;
    for (size_t i = start; i + 1 < bytes.size(); i += 2) text.push_back(static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8)));
    std::vector<std::wstring> entries;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(L"\r\n", pos);
        const std::wstring line = text.substr(pos, end == std::wstring::npos ? std::wstring::npos : end - pos);
        // A final CRLF moves pos to the end of the text, so it adds no empty trailing line.
        pos = end == std::wstring::npos ? text.size() : end + 2;
        if (IsStamped(line)) entries.push_back(line.substr(line.find(L'\t') + 1));
        else if (!entries.empty()) entries.back() += L"\r\n" + line;
        else entries.push_back(L"<unstamped>" + line);
    }
    return entries;
}

size_t CountEntries(const std::wstring& text) {
    size_t n = 0;
    // Counts only exact matches of a whole entry, so an entry continued onto a second line no
    // longer matches its first line alone.
    for (const std::wstring& e : LogEntries()) n += e == text;
    return n;
}

bool WaitForLogEntry(const std::wstring& text, size_t count, DWORD timeoutMs) {
    return WaitFor([&] { return CountEntries(text) >= count; }, timeoutMs);
}

// Each window found has its owning process terminated, after which the search runs again. If the
// process cannot be opened the loop stops, since the same window would otherwise be found forever.
void EndWindowsOfClass(const std::wstring& windowClass) {
    while (HWND window = ::FindWindowW(windowClass.c_str(), nullptr)) {
        DWORD pid = 0;
        ::GetWindowThreadProcessId(window, &pid);
        tlvr::UniqueKernelHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
        if (!process) break;
        ::TerminateProcess(process.get(), 0);
        ::WaitForSingleObject(process.get(), 5000);
    }
}

// Returns false both when no event of that name exists and when setting it fails.
bool SetNamedEvent(const std::wstring& name) {
    tlvr::UniqueKernelHandle event(::OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()));
    return event && ::SetEvent(event.get());
}

bool EventExists(const std::wstring& name) {
    // Opening with SYNCHRONIZE only checks that a named event exists; its state is not touched.
    tlvr::UniqueKernelHandle event(::OpenEventW(SYNCHRONIZE, FALSE, name.c_str()));
    return static_cast<bool>(event);
}

std::wstring CurrentUserName() {
    wchar_t buffer[256];
    DWORD size = 256;
    return ::GetUserNameW(buffer, &size) ? std::wstring(buffer) : std::wstring();
}

DWORD CurrentSession() {
    DWORD session = 0;
    ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
    return session;
}

// For user x in session 1 this gives Global\x_TALVERIN_printevent_SESSION1. An unreadable user
// name leaves an empty part before the underscore.
std::wstring UserPrintEventName() {
    return L"Global\\" + CurrentUserName() + L"_TALVERIN_printevent_SESSION" + std::to_wstring(CurrentSession());
}

// The first call measures the output and the second converts into it. Empty input gives n = 0 and
// an empty string.
std::wstring Widen(const std::string& utf8) {
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(n, L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string Narrow(const std::wstring& text) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n, '\0');
    if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

namespace {

// Recorded by every listener besides the reports; see Listener::Settle.
const wchar_t kListenerMarker[] = L"TALVERIN test listener marker";

// The process id plus a per-process counter gives each helper its own file. Any stale file is
// deleted first so that old lines cannot be read as new ones.
std::wstring UniqueOutput(const wchar_t* prefix) {
    static int counter = 0;
    std::wstring path = ScratchDir() + prefix + std::to_wstring(::GetCurrentProcessId()) + L"_" + std::to_wstring(++counter) + L".txt";
    ::DeleteFileW(path.c_str());
    return path;
}

// Only lines ending in '\n' are returned, so a line a helper is still writing is not seen half
// done. A '\r' before the '\n' stays in the line.
std::vector<std::string> ReadLines(const std::wstring& path) {
    const std::vector<BYTE> bytes = ReadFileBytes(path);
    std::vector<std::string> lines;
    std::string current;
    for (BYTE b : bytes) {
        if (b == '\n') {
            lines.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(b));
        }
    }
    return lines;
}

}  // namespace

// Each extra name becomes one quoted argument. WaitForInputIdle gives the listener time to create
// its window before a test sends anything to it.
Listener::Listener(const std::vector<std::wstring>& extraNames) : output_(UniqueOutput(L"listener_")) {
    std::wstring line = Quoted(BinPath(L"listener.exe")) + L" " + Quoted(output_) + L" " + Quoted(kListenerMarker);
    for (const std::wstring& name : extraNames) line += L" " + Quoted(name);
    process_ = StartProcess(line);
    if (process_.process) ::WaitForInputIdle(process_.process.get(), 10000);
}

Listener::~Listener() { Stop(); }

// Windows are matched by process id, so other listeners that run at the same time stay open.
// WaitExit terminates this listener if WM_CLOSE has not ended it within 5 s.
void Listener::Stop() {
    if (!process_.process) return;
    // Closes the listener's own window (and no other listener's).
    HWND window = nullptr;
    while ((window = ::FindWindowExW(nullptr, window, L"TALVERIN test listener", nullptr)) != nullptr) {
        DWORD pid = 0;
        ::GetWindowThreadProcessId(window, &pid);
        if (pid == process_.processId) ::PostMessageW(window, WM_CLOSE, 0, 0);
    }
    WaitExit(process_, 5000);
    process_ = {};
}

std::vector<Broadcast> Listener::Records() const {
    std::vector<Broadcast> records;
    // "<name> <wParam> <lParam>"; the name may hold blanks.
    for (const std::string& line : ReadLines(output_)) {
        // The name is split off at the second-to-last blank, so "My Msg 7 9" gives name "My Msg",
        // wParam 7 and lParam 9. A line with fewer than two blanks, or one whose last blank is at
        // index 0, is skipped.
        const size_t second = line.rfind(' ');
        const size_t first = second == std::string::npos || second == 0 ? std::string::npos : line.rfind(' ', second - 1);
        if (first == std::string::npos) continue;
        Broadcast b{};
        b.name = line.substr(0, first);
        // Marker lines written by Settle are dropped, so only the programs' reports are counted.
        if (b.name == Narrow(kListenerMarker)) continue;
        std::istringstream in(line.substr(first + 1));
        if (in >> b.wParam >> b.lParam) records.push_back(b);
    }
    return records;
}

bool Listener::WaitForRecords(size_t count, DWORD timeoutMs) const {
    return WaitFor([&] { return Records().size() >= count; }, timeoutMs);
}

// Once the marker's line appears in the file, every report queued before it has been written as
// well, so Records() is complete at that point.
bool Listener::Settle(DWORD timeoutMs) const {
    // Sent the way the programs send their reports (SendNotifyMessageW), so
    // that it joins the same queue behind them.
    static const UINT marker = ::RegisterWindowMessageW(kListenerMarker);
    // Every call uses a new serial, so a line left by an earlier Settle cannot satisfy a later
    // one.
    static WPARAM serial = 0;
    const WPARAM mine = ++serial;
    HWND window = nullptr;
    while ((window = ::FindWindowExW(nullptr, window, L"TALVERIN test listener", nullptr)) != nullptr) {
        DWORD pid = 0;
        ::GetWindowThreadProcessId(window, &pid);
        if (pid == process_.processId) break;
    }
    // Returns false when no window of this listener's process is found or the message cannot be
    // sent.
    if (!window || !::SendNotifyMessageW(window, marker, mine, 0)) return false;
    const std::string line = Narrow(kListenerMarker) + " " + std::to_string(mine) + " 0";
    return WaitFor(
        [&] {
            for (const std::string& l : ReadLines(output_))
                if (l == line) return true;
            return false;
        },
        timeoutMs);
}

// boxwatch.exe gets its output file, the caption to watch for, how many boxes to wait for and its
// own timeout as arguments.
BoxWatcher::BoxWatcher(const std::wstring& caption, int boxes, DWORD timeoutMs) : output_(UniqueOutput(L"boxes_")) {
    process_ = StartProcess(Quoted(BinPath(L"boxwatch.exe")) + L" " + Quoted(output_) + L" " + Quoted(caption) + L" " +
                            std::to_wstring(boxes) + L" " + std::to_wstring(timeoutMs));
}

// The 1 ms wait in practice terminates a watcher still running when the object goes out of scope.
BoxWatcher::~BoxWatcher() { WaitExit(process_, 1); }

// Waits up to 120 s for the watcher to end by itself, then reads lines of the form
// "caption<TAB>text".
std::vector<Box> BoxWatcher::Finish() {
    WaitExit(process_, 120000);
    std::vector<Box> boxes;
    for (const std::string& line : ReadLines(output_)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        std::string text;
        const std::string escaped = line.substr(tab + 1);
        for (size_t i = 0; i < escaped.size(); ++i) {
            // Backslash n and backslash r become line breaks, and any other escaped character
            // stands for itself, so a doubled backslash gives one. A lone backslash at the end of
            // the line is kept as written.
            if (escaped[i] == '\\' && i + 1 < escaped.size()) {
                const char c = escaped[++i];
                text.push_back(c == 'n' ? '\n' : c == 'r' ? '\r' : c);
            } else {
                text.push_back(escaped[i]);
            }
        }
        boxes.push_back({Widen(line.substr(0, tab)), Widen(text)});
    }
    return boxes;
}

bool BoxOpen(const std::wstring& caption) { return ::FindWindowW(L"#32770", caption.c_str()) != nullptr; }

}  // namespace bench

namespace bench {

namespace {

struct RunCollector {
    std::vector<std::wstring> runs;
    int glyphRuns = 0;
};

// For each EMR_EXTTEXTOUTW record the string is located at offString bytes from the record's start
// and holds nChars units. Runs drawn with ETO_GLYPH_INDEX hold glyph indices rather than
// characters and are counted apart.
int CALLBACK CollectRuns(HDC, HANDLETABLE*, const ENHMETARECORD* record, int, LPARAM context) {
    auto* collector = reinterpret_cast<RunCollector*>(context);
    if (record->iType == EMR_EXTTEXTOUTW) {
        const auto* text = reinterpret_cast<const EMREXTTEXTOUTW*>(record);
        const auto* chars = reinterpret_cast<const wchar_t*>(reinterpret_cast<const BYTE*>(record) + text->emrtext.offString);
        collector->runs.emplace_back(chars, text->emrtext.nChars);
        if (text->emrtext.fOptions & ETO_GLYPH_INDEX) ++collector->glyphRuns;
    }
    // Returning nonzero makes the enumeration go on through every record.
    return 1;
}

}  // namespace

std::vector<std::wstring> EmfTextRuns(const std::wstring& path, int* glyphRuns) {
    RunCollector collector;
    tlvr::UniqueEnhMetaFile emf(::GetEnhMetaFileW(path.c_str()));
    // The metafile is only enumerated, not drawn, which is why no device context is passed. A file
    // that cannot be loaded gives no runs and a glyph count of 0.
    if (emf) ::EnumEnhMetaFile(nullptr, emf.get(), CollectRuns, &collector, nullptr);
    if (glyphRuns) *glyphRuns = collector.glyphRuns;
    return collector.runs;
}

std::wstring JobString(const std::wstring& jobFile, const wchar_t* section, const wchar_t* key) {
    wchar_t buffer[1024] = {};
    ::GetPrivateProfileStringW(section, key, L"", buffer, 1024, jobFile.c_str());
    return buffer;
}

void InstallPrinter() {
    // The static initializer runs the install once per test process; later calls do nothing,
    // whatever the first result was.
    static const bool installed = Run(Quoted(BinPath(L"vpsubmit.exe")) + L" --install") == 0;
    (void)installed;
}

bool DeletePrinterTalverin() {
    HANDLE printer = nullptr;
    PRINTER_DEFAULTSW defaults{nullptr, nullptr, PRINTER_ALL_ACCESS};
    // Returns false when the printer cannot be opened, for example when it is not installed.
    if (!::OpenPrinterW(const_cast<wchar_t*>(L"TALVERIN"), &printer, &defaults)) return false;
    const bool deleted = ::DeletePrinter(printer) != FALSE;
    ::ClosePrinter(printer);
    return deleted;
}

// Existing files in the folder are deleted and the folder is created if needed; subfolders stay.
std::wstring FreshJobDirectory(const std::wstring& name) {
    const std::wstring dir = ScratchDir() + name;
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW((dir + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) ::DeleteFileW((dir + L"\\" + data.cFileName).c_str());
        } while (::FindNextFileW(find, &data));
        ::FindClose(find);
    }
    ::CreateDirectoryW(dir.c_str(), nullptr);
    return dir;
}

// Settings are reset before the new values are written, so that nothing from an earlier test
// carries over. The environment variable is inherited by programs this process starts after the
// call. The copied preprocess.exe stays in place until EndJobsAtPreprocessorUndo removes it.
std::wstring EndJobsAtPreprocessor(const std::wstring& jobDirectory) {
    const std::wstring key = L"Software\\TALVERIN";
    InstallPrinter();
    ResetSettings();
    DeleteLog();
    SetDword(HKEY_LOCAL_MACHINE, key, L"Log", 1);
    SetDword(HKEY_LOCAL_MACHINE, key, L"Message Mode", 1);
    const std::wstring jobs = FreshJobDirectory(jobDirectory);
    ::CopyFileW(BinPath(L"preprocess_test.exe").c_str(), BinPath(L"preprocess.exe").c_str(), FALSE);
    ::SetEnvironmentVariableW(L"TALVERIN_TEST_PREPROCESS", L"cancel");
    SetString(HKEY_LOCAL_MACHINE, key, L"Client Application", L"C:\\never\\started.exe");
    return jobs;
}

// Reverses EndJobsAtPreprocessor: clears the variable, removes the copied preprocessor and resets
// the log and settings.
void EndJobsAtPreprocessorUndo() {
    ::SetEnvironmentVariableW(L"TALVERIN_TEST_PREPROCESS", nullptr);
    ::DeleteFileW(BinPath(L"preprocess.exe").c_str());
    DeleteLog();
    ResetSettings();
}

}  // namespace bench

namespace bench {

DWORD RunCapturingErrors(const std::wstring& commandLine, std::string& errors) {
    const std::wstring path = ScratchDir() + L"stderr.txt";
    DWORD code = kTimedOut;
    {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        tlvr::UniqueFile file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0,
                                            nullptr));
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        // Standard output and standard error both go to the same file, so their text is
        // interleaved in the order it was written.
        startup.hStdOutput = startup.hStdError = file.get();
        PROCESS_INFORMATION info{};
        std::wstring line = commandLine;
        // A failed start returns kTimedOut and leaves errors as it was.
        if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
            return code;
        tlvr::ProcessHandles process;
        process.process.reset(info.hProcess);
        process.thread.reset(info.hThread);
        code = WaitExit(process, 60000);
    }
    const std::vector<BYTE> bytes = ReadFileBytes(path);
    errors.assign(bytes.begin(), bytes.end());
    return code;
}

// An agent that believes it runs for another user: Wine's GetUserNameW
// answers with WINEUSERNAME from the process's environment. Both agents run
// in the same session, so each has a print event of its own and they share
// the shared printing event and the kill event, as agents of two users'
// sessions do.
tlvr::ProcessHandles StartAgentAs(const std::wstring& user) {
    // Measured under Wine 8: a new process gets the first WINEUSERNAME entry
    // set anew from the Unix user, and GetUserNameW then reports a second
    // entry right behind it. Removing or replacing the first one does not work.
    std::wstring environment;
    bool replaced = false;
    wchar_t* strings = ::GetEnvironmentStringsW();
    for (const wchar_t* p = strings; *p; p += wcslen(p) + 1) {
        environment.append(p, wcslen(p) + 1);
        // 13 is the length of "WINEUSERNAME=". The new entry is inserted right after the existing
        // one; an empty user copies the environment unchanged.
        if (_wcsnicmp(p, L"WINEUSERNAME=", 13) == 0 && !user.empty()) {
            environment += L"WINEUSERNAME=" + user + std::wstring(1, L'\0');
            replaced = true;
        }
    }
    ::FreeEnvironmentStringsW(strings);
    // A user was asked for but no entry exists to place it behind, so no agent is started and
    // empty handles are returned.
    if (!user.empty() && !replaced) return {};
    // The extra null closes the environment block, which must end with two nulls in a row.
    environment.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::wstring line = Quoted(BinPath(L"vpagent.exe"));
    tlvr::ProcessHandles agent;
    // CREATE_UNICODE_ENVIRONMENT is needed because the block is made of wide characters.
    if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                         environment.data(), nullptr, &startup, &info)) {
        agent.process.reset(info.hProcess);
        agent.thread.reset(info.hThread);
        agent.processId = info.dwProcessId;
    }
    return agent;
}

// Builds the same name as UserPrintEventName, but for the given user in this process's session.
std::wstring PrintEventOf(const std::wstring& user) {
    return L"Global\\" + user + L"_TALVERIN_printevent_SESSION" + std::to_wstring(CurrentSession());
}

// Sample client windows still open from earlier tests are ended, and preprocess.exe is deleted so
// that no preprocessor is used. The record file is removed so that it holds only what the coming
// job delivers. Jobs then go to tlvrclient.exe, which records them to that file.
void DeliverToRecordingClient(const std::wstring& record) {
    const std::wstring key = L"Software\\TALVERIN";
    InstallPrinter();
    ResetSettings();
    DeleteLog();
    EndWindowsOfClass(L"TALVERIN sample client");
    ::DeleteFileW(BinPath(L"preprocess.exe").c_str());
    SetDword(HKEY_LOCAL_MACHINE, key, L"Log", 1);
    SetDword(HKEY_LOCAL_MACHINE, key, L"Message Mode", 1);
    SetDword(HKEY_LOCAL_MACHINE, key + L"\\Defaults", L"TXT: Enabled", 1);
    ::DeleteFileW(record.c_str());
    SetString(HKEY_LOCAL_MACHINE, key, L"Client Application",
              Quoted(BinPath(L"tlvrclient.exe")) + L" --record " + Quoted(record));
}

tlvr::ProcessHandles StartAgentProcess() {
    tlvr::ProcessHandles agent = StartProcess(Quoted(BinPath(L"vpagent.exe")));
    // An agent whose print event does not appear within 15 s is terminated with code 1 and
    // returned as empty handles.
    if (agent.process && !WaitFor([] { return EventExists(UserPrintEventName()); }, 15000)) {
        ::TerminateProcess(agent.process.get(), 1);
        agent = {};
    }
    return agent;
}

// The agent is asked to end through vpsubmit --kill. WaitExit terminates it if it is still running
// after 15 s.
void StopAgentProcess(tlvr::ProcessHandles& agent) {
    if (!agent.process) return;
    Run(Quoted(BinPath(L"vpsubmit.exe")) + L" --kill");
    WaitExit(agent, 15000);
    agent = {};
}

}  // namespace bench

namespace bench {
bool EventSignalled(const std::wstring& name) {
    tlvr::UniqueKernelHandle event(::OpenEventW(SYNCHRONIZE, FALSE, name.c_str()));
    // A zero-timeout wait reads the state; if the event is auto-reset, a successful check also
    // resets it.
    return event && ::WaitForSingleObject(event.get(), 0) == WAIT_OBJECT_0;
}

// Counts the threads in a system-wide snapshot whose owner is the process; a failed snapshot gives
// 0.
long ThreadCount(DWORD processId) {
    long count = 0;
    tlvr::UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 thread{};
    thread.dwSize = sizeof thread;
    if (snapshot)
        for (BOOL more = ::Thread32First(snapshot.get(), &thread); more; more = ::Thread32Next(snapshot.get(), &thread))
            count += thread.th32OwnerProcessID == processId;
    return count;
}

// Waits up to 10 s for the process to fall to one thread, then returns whatever count it has, so a
// process that keeps two threads gives 2 after the wait.
long IdleThreadCount(DWORD processId) {
    (void)WaitFor([&] { return ThreadCount(processId) <= 1; }, 10000);
    return ThreadCount(processId);
}

bool WaitForThreads(DWORD processId, long count, DWORD timeoutMs) {
    if (count <= 0) return false;  // the process was never seen: nothing to wait for is known
    return WaitFor([&] { return ThreadCount(processId) <= count; }, timeoutMs);
}
}  // namespace bench

namespace bench {

// Writes the value least significant byte first: 0x01020304 becomes 04 03 02 01.
RecordBytes& RecordBytes::U32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
}
RecordBytes& RecordBytes::Text8(const std::string& s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
}
// Each UTF-16 unit is written low byte first, with no terminating null.
RecordBytes& RecordBytes::Text16(const std::u16string& s) {
    for (char16_t c : s) {
        bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return *this;
}
// Pads to a multiple of 4 and then writes the final size into bytes 4 to 7, the place each builder
// fills with 0 as its second field; a record must be at least 8 bytes long. Ten bytes become 12
// and the size field reads 12.
std::vector<std::uint8_t> RecordBytes::Done() {
    while (bytes.size() % 4) bytes.push_back(0);
    const auto size = static_cast<std::uint32_t>(bytes.size());
    for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    return bytes;
}

RawEmf& RawEmf::Add(const std::vector<std::uint8_t>& record) {
    records_.push_back(record);
    return *this;
}

RawEmf& RawEmf::Handles(std::uint16_t count) {
    handles_ = count;
    return *this;
}

bool RawEmf::Write(const std::wstring& path) const {
    // The end-of-file record is five fields of four bytes, 20 bytes in all, and its last field
    // repeats that size.
    std::vector<std::uint8_t> eof = RecordBytes().U32(EMR_EOF).U32(0).U32(0).U32(16).U32(20).Done();
    // 108 is the size of the header built below (27 fields of four bytes). Two added records of 40
    // and 60 bytes give a total of 108 + 20 + 100 = 228.
    std::uint32_t total = 108 + static_cast<std::uint32_t>(eof.size());
    for (const auto& r : records_) total += static_cast<std::uint32_t>(r.size());
    RecordBytes header;
    header.U32(EMR_HEADER).U32(0).U32(0).U32(0).U32(4957).U32(7015);  // bounds
    header.U32(0).U32(0).U32(20999).U32(29699);                         // frame, 0.01 mm
    // The record count includes the header and the end-of-file record besides the added ones.
    header.U32(ENHMETA_SIGNATURE).U32(0x10000).U32(total).U32(static_cast<std::uint32_t>(records_.size() + 2));
    header.U32(handles_).U32(0).U32(0).U32(0);                          // handles, reserved, description
    header.U32(4958).U32(7016).U32(210).U32(297);                       // device pixels, millimetres
    header.U32(0).U32(0).U32(0).U32(210000).U32(297000);                // pixel format, OpenGL, micrometres
    std::string bytes;
    auto append = [&](const std::vector<std::uint8_t>& r) { bytes.append(reinterpret_cast<const char*>(r.data()), r.size()); };
    append(header.Done());
    for (const auto& r : records_) append(r);
    append(eof);
    WriteFileBytes(path, bytes);
    // Succeeds when the file exists after writing; its content is not read back.
    return FileExists(path);
}

std::vector<std::uint8_t> ExtTextOutRecord(bool wide, std::int32_t x, std::int32_t y, std::int32_t bx, std::int32_t by,
                                           std::uint32_t options, const std::u16string& text, std::uint32_t count) {
    RecordBytes r;
    r.U32(wide ? EMR_EXTTEXTOUTW : EMR_EXTTEXTOUTA).U32(0);
    r.U32(bx).U32(by).U32(bx + 500).U32(by + 100);  // bounds
    r.U32(GM_COMPATIBLE).U32(0).U32(0);            // graphics mode, scales
    // A count of 0xFFFFFFFF takes the text's own length; any other value is written as given, even
    // when it does not match the text. The text begins at byte 76: 36 bytes of record fields
    // followed by 40 bytes of text fields before the string.
    r.U32(x).U32(y).U32(count == 0xFFFFFFFF ? static_cast<std::uint32_t>(text.size()) : count).U32(76).U32(options);
    r.U32(0).U32(0).U32(0).U32(0).U32(0);          // rectangle, offDx
    // In the narrow form each UTF-16 unit is cut to its low byte.
    if (wide) r.Text16(text); else r.Text8(std::string(text.begin(), text.end()));
    return r.Done();
}

std::vector<std::uint8_t> SmallTextOutRecord(std::int32_t x, std::int32_t y, bool eightBit, const std::u16string& text) {
    RecordBytes r;
    r.U32(108).U32(0).U32(x).U32(y).U32(static_cast<std::uint32_t>(text.size()));
    // The eight-bit form adds 0x200 to the flags and writes one byte per character; otherwise each
    // character takes two bytes.
    r.U32(0x100 | (eightBit ? 0x200 : 0)).U32(GM_COMPATIBLE).U32(0).U32(0);
    if (eightBit) r.Text8(std::string(text.begin(), text.end())); else r.Text16(text);
    return r.Done();
}

std::vector<std::uint8_t> PolyTextOutRecord(std::int32_t x, std::int32_t y, const std::u16string& text) {
    RecordBytes r;
    r.U32(EMR_POLYTEXTOUTW).U32(0).U32(x).U32(y).U32(x + 500).U32(y + 100);
    // The record holds a single string entry, with its text placed after the entry's fields.
    r.U32(GM_COMPATIBLE).U32(0).U32(0).U32(1);                                // one string
    r.U32(x).U32(y).U32(static_cast<std::uint32_t>(text.size())).U32(96).U32(0);  // EmrText
    r.U32(0).U32(0).U32(0).U32(0).U32(0);
    r.Text16(text);
    return r.Done();
}

void DrawRun(HDC dc, const DrawnRun& run) {
    // The text is converted to glyph indices through the font selected in the DC and drawn with
    // ETO_GLYPH_INDEX, so the metafile stores indices instead of characters, as counted by
    // EmfTextRuns.
    if (run.glyphs) {
        std::vector<WORD> glyphs(run.text.size());
        ::GetGlyphIndicesW(dc, run.text.c_str(), static_cast<int>(run.text.size()), glyphs.data(), 0);
        ::ExtTextOutW(dc, run.x, run.y, ETO_GLYPH_INDEX, nullptr, reinterpret_cast<LPCWSTR>(glyphs.data()),
                      static_cast<UINT>(glyphs.size()), nullptr);
    } else {
        ::ExtTextOutW(dc, run.x, run.y, 0, nullptr, run.text.c_str(), static_cast<UINT>(run.text.size()), nullptr);
    }
}

bool RecordPage(const std::wstring& path, const std::wstring& face, int points, const std::vector<DrawnRun>& runs) {
    tlvr::UniqueDc printer(::CreateDCW(L"WINSPOOL", L"TALVERIN", nullptr, nullptr));
    if (!printer) return false;
    HDC dc = ::CreateEnhMetaFileW(printer.get(), path.c_str(), nullptr, nullptr);
    if (!dc) return false;
    {
        LOGFONTW lf{};
        // A negative height asks for the character height in device pixels: 12 points at 600 dpi
        // gives -MulDiv(12, 600, 72) = -100.
        lf.lfHeight = -::MulDiv(points, ::GetDeviceCaps(dc, LOGPIXELSY), 72);
        lf.lfWeight = FW_NORMAL;
        // The LOGFONTW is zeroed and at most LF_FACESIZE - 1 characters are copied, so the face
        // name stays null-terminated.
        wcsncpy(lf.lfFaceName, face.c_str(), LF_FACESIZE - 1);
        tlvr::UniqueGdiObject font(::CreateFontIndirectW(&lf));
        // The inner scope removes the font from the DC and deletes it before CloseEnhMetaFile runs
        // below.
        tlvr::ScopedSelect select(dc, font.get());
        for (const DrawnRun& run : runs) DrawRun(dc, run);
    }
    HENHMETAFILE emf = ::CloseEnhMetaFile(dc);
    if (!emf) return false;
    ::DeleteEnhMetaFile(emf);
    return true;
}

}  // namespace bench

#include "log_writer.h"

#include <tlhelp32.h>

namespace tests {

// Every running process whose executable name matches one of the names, ignoring case, is
// terminated, with up to 5 s allowed for each to end.
void EndPrograms(std::initializer_list<const wchar_t*> names, bool say) {
    tlvr::UniqueKernelHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    // An INVALID_HANDLE_VALUE result is released rather than closed.
    if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE) {
        (void)snapshot.release();
        return;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
        for (const wchar_t* name : names) {
            if (_wcsicmp(entry.szExeFile, name) != 0) continue;
            tlvr::UniqueKernelHandle process(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID));
            if (process) {
                if (say) std::fprintf(stderr, "ending leftover %ls (%lu)\n", entry.szExeFile, entry.th32ProcessID);
                ::TerminateProcess(process.get(), 0);
                ::WaitForSingleObject(process.get(), 5000);
            }
        }
    }
}

// Returns -1 when no process snapshot can be taken; otherwise the number of processes with that
// executable name, ignoring case.
int RunningPrograms(const wchar_t* name) {
    tlvr::UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return -1;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry))
        count += _wcsicmp(entry.szExeFile, name) == 0;
    return count;
}

// The leftover processes are named on stderr as they are ended, so they show up in the test
// output.
void EndLeftoverPrograms() {
    EndPrograms({L"vpagent.exe", L"tlvrdisp.exe", L"progress.exe", L"tlvrclient.exe", L"listener.exe", L"boxwatch.exe",
                 L"preprocess.exe", L"slowclient.exe", L"clipwatch.exe"},
                true);
}

}  // namespace tests

namespace bench {

std::vector<std::wstring> WriteManyPageJob(const std::wstring& jobFile, int count) {
    // The last four characters are dropped, so a job file ending in a four-character extension
    // such as ".ini" gives the stem for its pages.
    const std::wstring stem = jobFile.substr(0, jobFile.size() - 4);
    std::wstring ini = L"\xFEFF[Device]\r\nDeviceName=TALVERIN\r\n[EMF]\r\nCount=" + std::to_wstring(count) + L"\r\n";
    std::vector<std::wstring> pages;
    for (int i = 0; i < count; ++i) {
        // Numbering from 10000 keeps names the same width: page 0 is _p10000.emf and page 3 is
        // _p10003.emf. Each page file holds only the four bytes "page".
        pages.push_back(stem + L"_p" + std::to_wstring(10000 + i) + L".emf");
        WriteFileBytes(pages.back(), "page");
        ini += L"File" + std::to_wstring(i) + L"=" + pages.back() + L"\r\n";
    }
    // The wide string, with its leading 0xFEFF mark, is written as raw UTF-16LE bytes, two per
    // character.
    WriteFileBytes(jobFile, std::string(reinterpret_cast<const char*>(ini.data()), ini.size() * sizeof(wchar_t)));
    return pages;
}

}  // namespace bench
