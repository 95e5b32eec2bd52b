// Test bench for the Windows tests: processes, registry, the shared log,
// named events and the two helper programs (broadcast listener, box watcher).
#pragma once

#include "unique_handle.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// Directory of the test programs; the programs under test lie beside them.
std::wstring BinDir();
std::wstring BinPath(const std::wstring& name);
// A scratch directory of this test run (created on first use).
std::wstring ScratchDir();

std::wstring Quoted(const std::wstring& path);
tlvr::ProcessHandles StartProcess(const std::wstring& commandLine);
// The exit code, or kTimedOut after terminating the process.
constexpr DWORD kTimedOut = 0xFFFFFFFE;
DWORD WaitExit(tlvr::ProcessHandles& process, DWORD timeoutMs);
// Starts a program, waits for its end and returns its exit code.
DWORD Run(const std::wstring& commandLine, DWORD timeoutMs = 60000);

// Runs a program with its standard error in a file; returns the exit code.
DWORD RunCapturingErrors(const std::wstring& commandLine, std::string& errors);

// Polls `condition` every 20 ms until it holds or the time-out runs out.
bool WaitFor(const std::function<bool()>& condition, DWORD timeoutMs);

// Registry, 64-bit view.
void SetDword(HKEY root, const std::wstring& path, const std::wstring& name, DWORD value);
void SetString(HKEY root, const std::wstring& path, const std::wstring& name, const std::wstring& value);
void SetBinary(HKEY root, const std::wstring& path, const std::wstring& name, const std::vector<BYTE>& data, DWORD type);
void DeleteTree(HKEY root, const std::wstring& path);
bool ValueExists(HKEY root, const std::wstring& path, const std::wstring& name);
// Removes HKLM\Software\TALVERIN (the job stores with it) and
// HKCU\Software\TALVERIN, and every user's job records and the machine's
// claims (ClearJobRecords).
void ResetSettings();
void ClearJobRecords();

// The shared log C:\vp_log.txt.
std::wstring LogPath();
void DeleteLog();
std::vector<BYTE> ReadFileBytes(const std::wstring& path);
bool FileExists(const std::wstring& path);
void WriteFileBytes(const std::wstring& path, const std::string& bytes);
// The log's entries: the text after the time stamp of every stamped line;
// lines without a stamp continue the entry before them.
std::vector<std::wstring> LogEntries();
size_t CountEntries(const std::wstring& text);
bool WaitForLogEntry(const std::wstring& text, size_t count = 1, DWORD timeoutMs = 10000);

bool SetNamedEvent(const std::wstring& name);
bool EventExists(const std::wstring& name);
std::wstring CurrentUserName();
DWORD CurrentSession();
// The print event of this user's session (outside legacy mode).
std::wstring UserPrintEventName();

struct Broadcast {
    std::string name;
    std::uint64_t wParam;
    std::uint64_t lParam;
};

// listener.exe, running until Stop().
class Listener {
public:
    explicit Listener(const std::vector<std::wstring>& extraNames = {});
    ~Listener();
    std::vector<Broadcast> Records() const;
    // Waits until at least `count` records are there.
    bool WaitForRecords(size_t count, DWORD timeoutMs = 10000) const;
    // Once true, every broadcast sent before the call is among Records(): a
    // marker sent to the listener now is handled after them, in order.
    bool Settle(DWORD timeoutMs = 10000) const;
    void Stop();

private:
    std::wstring output_;
    tlvr::ProcessHandles process_;
};

struct Box {
    std::wstring caption;
    std::wstring text;
};

// boxwatch.exe: presses OK on up to `boxes` boxes with the caption.
class BoxWatcher {
public:
    BoxWatcher(const std::wstring& caption, int boxes, DWORD timeoutMs);
    ~BoxWatcher();
    // Waits for the watcher to end and returns what it saw.
    std::vector<Box> Finish();

private:
    std::wstring output_;
    tlvr::ProcessHandles process_;
};

// Ends the processes of every top-level window of that class.
void EndWindowsOfClass(const std::wstring& windowClass);

// Any box with that caption open right now?
bool BoxOpen(const std::wstring& caption);

std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& text);

}  // namespace bench

namespace bench {

// The strings of a page's EMR_EXTTEXTOUTW records, in file order (glyph
// indices as they stand); `glyphRuns` counts the runs drawn as glyph indices.
std::vector<std::wstring> EmfTextRuns(const std::wstring& path, int* glyphRuns = nullptr);

// Reads a string from a job description file.
std::wstring JobString(const std::wstring& jobFile, const wchar_t* section, const wchar_t* key);

// Installs the printer TALVERIN in the test prefix (once per run).
void InstallPrinter();
// Removes it again (a test that does so reinstalls it with vpsubmit --install).
bool DeletePrinterTalverin();

// A fresh directory for one test's jobs.
std::wstring FreshJobDirectory(const std::wstring& name);

// Settings for tests of the pickup and the hand-over alone: fresh settings
// and log, the log on, no message boxes, a client that is never started, and
// a stand-in preprocessor that cancels every job. Returns a fresh job
// directory of the given name. EndJobsAtPreprocessorUndo puts it all back.
std::wstring EndJobsAtPreprocessor(const std::wstring& jobDirectory);
void EndJobsAtPreprocessorUndo();

}  // namespace bench

namespace bench {

// Settings for tests of whole jobs: fresh settings and log, the log on,
// message mode, text output, no preprocessor, no sample client running, and
// the sample client in command-line mode recording what it receives in
// `record` (emptied).
void DeliverToRecordingClient(const std::wstring& record);
// The real agent, started and waiting for its events; ended through the kill event.
tlvr::ProcessHandles StartAgentProcess();
void StopAgentProcess(tlvr::ProcessHandles& agent);
// The real agent as if another user ran it (Wine takes the user name from
// WINEUSERNAME); its print event is PrintEventOf(user).
tlvr::ProcessHandles StartAgentAs(const std::wstring& user);
std::wstring PrintEventOf(const std::wstring& user);

}  // namespace bench

namespace bench {
// Is the named event set right now?
bool EventSignalled(const std::wstring& name);
// The threads the process runs right now (0 when it cannot be seen).
long ThreadCount(DWORD processId);
// An agent's thread count when idle, read once the threads it starts with
// (the look for jobs left behind by an earlier agent) have ended: an idle
// agent runs its main thread alone, so this waits (up to 10 s) for that.
long IdleThreadCount(DWORD processId);
// Waits until the process runs at most `count` threads: an agent's job
// threads have ended once it is back at its count when idle.
bool WaitForThreads(DWORD processId, long count, DWORD timeoutMs = 30000);
}  // namespace bench

namespace bench {

// Builds an EMF file record by record, for records GDI would not write.
class RawEmf {
public:
    RawEmf& Add(const std::vector<std::uint8_t>& record);
    // Entries of the object table the header declares (1: the metafile only).
    RawEmf& Handles(std::uint16_t count);
    bool Write(const std::wstring& path) const;

private:
    std::vector<std::vector<std::uint8_t>> records_;
    std::uint16_t handles_ = 1;
};

// Little-endian record bytes; Done() pads to 4 and fills in the size field.
struct RecordBytes {
    std::vector<std::uint8_t> bytes;
    RecordBytes& U32(std::uint32_t v);
    RecordBytes& Text8(const std::string& s);
    RecordBytes& Text16(const std::u16string& s);
    std::vector<std::uint8_t> Done();
};

// EMR_EXTTEXTOUTA / EMR_EXTTEXTOUTW with the string right behind a 16-byte
// rectangle and an empty spacing array: reference (x, y), bounds from (bx, by).
std::vector<std::uint8_t> ExtTextOutRecord(bool wide, std::int32_t x, std::int32_t y, std::int32_t bx, std::int32_t by,
                                           std::uint32_t options, const std::u16string& text,
                                           std::uint32_t count = 0xFFFFFFFF);
// EMR_SMALLTEXTOUT at (x, y) without a rectangle.
std::vector<std::uint8_t> SmallTextOutRecord(std::int32_t x, std::int32_t y, bool eightBit, const std::u16string& text);
// EMR_POLYTEXTOUTW with one string at (x, y).
std::vector<std::uint8_t> PolyTextOutRecord(std::int32_t x, std::int32_t y, const std::u16string& text);

struct DrawnRun {
    int x;
    int y;
    std::wstring text;
    bool glyphs = false;
};
// Draws one run in the DC's font of the moment.
void DrawRun(HDC dc, const DrawnRun& run);
// Records a page through GDI against the printer TALVERIN, in the given font
// (height in points at the printer's resolution).
bool RecordPage(const std::wstring& path, const std::wstring& face, int points, const std::vector<DrawnRun>& runs);

}  // namespace bench

namespace bench {

// A job file of `count` pages (UTF-16 with its mark, as the producer writes
// it) listing small stand-in page files beside it; returns the page files.
std::vector<std::wstring> WriteManyPageJob(const std::wstring& jobFile, int count);

}  // namespace bench
