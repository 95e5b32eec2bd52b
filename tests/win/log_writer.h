#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tests {

// The text of line `line` of thread `thread` of writer `tag`; long enough
// that a torn write would show.
std::u16string WriterLineText(const std::string& tag, int thread, int line);

// Opens the log as the agent does and writes lines from several threads at once.
int RunLogWriter(const std::string& tag, int threads, int lines);

// What the log holds after writers of RunLogWriter: expected lines found
// whole (once or more), lost, entries that are no writer's whole line (torn
// or mixed), and the writers' "Agent started." lines.
struct LogTally {
    std::size_t expected = 0;
    std::size_t whole = 0;
    std::size_t repeated = 0;
    std::size_t lost = 0;
    std::size_t torn = 0;
    std::size_t starts = 0;
};
LogTally TallyWriterLines(const std::vector<std::string>& tags, int threads, int lines);

}  // namespace tests
