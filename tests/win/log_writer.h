#pragma once

#include <string>

namespace tests {

// The text of line `line` of thread `thread` of writer `tag`; long enough
// that a torn write would show.
std::u16string WriterLineText(const std::string& tag, int thread, int line);

// Opens the log as the agent does and writes lines from several threads at once.
int RunLogWriter(const std::string& tag, int threads, int lines);

// Ends every process of the programs under test and of the helpers still running.
void EndLeftoverPrograms();

}  // namespace tests
