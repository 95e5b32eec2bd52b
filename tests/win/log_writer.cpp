/*
 * Writes easily told-apart lines to the shared log from many threads at once, then checks what
 * reached the log. RunLogWriter opens the log as the agent does, lets every thread write its
 * lines, and closes the log. TallyWriterLines rebuilds each expected text for the given tags and
 * sorts the log's entries into matched, started or torn. It then sorts the expected lines into
 * lost, whole and repeated.
 */
#include "log_writer.h"

#include "harness/log.h"
#include "log.h"
#include "program.h"
#include "text.h"
#include "wide.h"

#include <map>
#include <thread>
#include <vector>

namespace tests {

std::u16string WriterLineText(const std::string& tag, int thread, int line) {
    const std::u16string head =
        tlvr::AsciiToUtf16(tag + " " + std::to_string(thread) + " " + std::to_string(line) + " ");
    return head + std::u16string(200, static_cast<char16_t>(u'a' + line % 26));
}

int RunLogWriter(const std::string& tag, int threads, int lines) {
    tlvr::SetProgram(tlvr::ProgramKind::Agent);
    tlvr::ReadCommonSettings();
    if (!tlvr::OpenLog()) return 1;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([=] {
            for (int i = 0; i < lines; ++i) tlvr::WriteLogLine(WriterLineText(tag, t, i));
        });
    for (std::thread& w : workers) w.join();
    tlvr::CloseLog();
    return 0;
}

LogTally TallyWriterLines(const std::vector<std::string>& tags, int threads, int lines) {
    std::map<std::wstring, std::size_t> found;
    for (const std::string& tag : tags)
        for (int t = 0; t < threads; ++t)
            for (int i = 0; i < lines; ++i) found[tlvr::W(WriterLineText(tag, t, i))] = 0;
    LogTally tally;
    tally.expected = found.size();
    for (const std::wstring& entry : harness::LogEntries()) {
        auto line = found.find(entry);
        if (line != found.end()) ++line->second;
        else if (entry == L"Agent started.") ++tally.starts;
        else ++tally.torn;
    }
    for (const auto& [text, count] : found) {
        if (count == 0) {
            ++tally.lost;
        } else {
            ++tally.whole;
            // A line found three times counts as whole once and adds 2 to repeated.
            tally.repeated += count - 1;
        }
    }
    return tally;
}

}  // namespace tests
