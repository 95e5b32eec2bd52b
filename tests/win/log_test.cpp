#include "bench.h"
#include "log.h"
#include "log_writer.h"
#include "program.h"
#include "text.h"
#include "wide.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

using namespace bench;

namespace tests {

std::u16string WriterLineText(const std::string& tag, int thread, int line) {
    const std::u16string head = tlvr::AsciiToUtf16(tag + " " + std::to_string(thread) + " " + std::to_string(line) + " ");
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

}  // namespace tests

namespace {

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSettings();
        DeleteLog();
        SetDword(HKEY_LOCAL_MACHINE, L"Software\\TALVERIN", L"Log", 1);
    }
    void TearDown() override {
        tlvr::CloseLog();
        DeleteLog();
        ResetSettings();
    }
};

TEST_F(LogTest, NewFileStartsWithMarkExistingFileGetsNone) {
    tlvr::SetProgram(tlvr::ProgramKind::Converter);
    tlvr::ReadCommonSettings();
    ASSERT_TRUE(tlvr::OpenLog());
    tlvr::WriteLogLine(u"second line");
    tlvr::CloseLog();
    tlvr::WriteLogLine(u"dropped after close");

    std::vector<BYTE> bytes = ReadFileBytes(LogPath());
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xFE);
    EXPECT_EQ(LogEntries(), (std::vector<std::wstring>{L"Converter started.", L"second line"}));

    // An existing file, even an empty one, is appended to without a mark.
    WriteFileBytes(LogPath(), "");
    tlvr::SetProgram(tlvr::ProgramKind::Agent);
    ASSERT_TRUE(tlvr::OpenLog());
    tlvr::CloseLog();
    bytes = ReadFileBytes(LogPath());
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_NE(bytes[0], 0xFF);
    EXPECT_EQ(LogEntries(), (std::vector<std::wstring>{L"Agent started."}));
}

TEST_F(LogTest, StampIsUtcInTheGivenShape) {
    tlvr::SetProgram(tlvr::ProgramKind::Agent);
    tlvr::ReadCommonSettings();
    SYSTEMTIME before;
    ::GetSystemTime(&before);
    ASSERT_TRUE(tlvr::OpenLog());
    tlvr::CloseLog();
    const std::vector<BYTE> bytes = ReadFileBytes(LogPath());
    std::wstring text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) text.push_back(static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8)));
    wchar_t expectedDate[32];
    swprintf(expectedDate, 32, L"%d-%02d-%02d ", before.wYear, before.wMonth, before.wDay);
    EXPECT_EQ(text.substr(0, 11), expectedDate);
    ASSERT_EQ(text.size(), 24u + 1 + 14 + 2);
    EXPECT_EQ(text.substr(23), L":\tAgent started.\r\n");
}

TEST_F(LogTest, LinesOfTwoProcessesAndManyThreadsLandWhole) {
    constexpr int kThreads = 6;
    constexpr int kLines = 150;
    tlvr::SetProgram(tlvr::ProgramKind::Agent);
    tlvr::ReadCommonSettings();
    tlvr::ProcessHandles other = StartProcess(Quoted(BinPath(L"win_tests.exe")) + L" --log-writer B " +
                                        std::to_wstring(kThreads) + L" " + std::to_wstring(kLines));
    ASSERT_TRUE(other.process);
    EXPECT_EQ(tests::RunLogWriter("A", kThreads, kLines), 0);
    EXPECT_EQ(WaitExit(other, 120000), 0u);

    const std::vector<std::wstring> entries = LogEntries();
    std::multiset<std::wstring> seen(entries.begin(), entries.end());
    EXPECT_EQ(seen.count(L"Agent started."), 2u);
    for (const char* tag : {"A", "B"})
        for (int t = 0; t < kThreads; ++t)
            for (int i = 0; i < kLines; ++i) {
                const std::u16string expected = tests::WriterLineText(tag, t, i);
                ASSERT_EQ(seen.count(tlvr::W(expected)), 1u) << tag << " " << t << " " << i;
            }
    EXPECT_EQ(entries.size(), 2u + 2u * kThreads * kLines);
}

}  // namespace
