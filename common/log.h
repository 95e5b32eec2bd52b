// The shared diagnostic log C:\vp_log.txt (UTF-16LE, one time-stamped line per call).
#pragma once

#include <string>
#include <string_view>

namespace tlvr {

inline constexpr std::u16string_view kLogFilePath = u"C:\\vp_log.txt";

// Opens (or creates, with FF FE) the log and writes the program's first line.
// A log file that another program holds open is tried again for a while
// (kLogOpenRetryMs). On failure it returns false after reporting 0xF001, or,
// with `report` false, leaves the report to ReportLogOpenFailure.
[[nodiscard]] bool OpenLog(bool report = true);
// The 0xF001 report of a log that could not be opened.
void ReportLogOpenFailure();

inline constexpr unsigned kLogOpenRetryMs = 3000;

// Appends one line; does nothing while the log is not open. Safe from any
// thread and from any number of processes writing the log at once.
void WriteLogLine(std::u16string_view text);

// Writes the line only when the log switch is on (the usual call of both programs).
void LogLine(std::u16string_view text);

// Closes the log; later lines are dropped.
void CloseLog();

}  // namespace tlvr
