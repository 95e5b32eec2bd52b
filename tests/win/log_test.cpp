/*
 * Tests the shared log file. A newly created log begins with the UTF-16 little-endian byte-order
 * mark, and each line carries a UTC stamp. Concurrent writers in several processes and threads
 * each leave every line whole, exactly once. The named log lock held by a dead or hanging writer
 * only delays other writers, and it grants everyone nothing beyond taking and releasing it. Each
 * test starts with settings reset, logging switched on and no log file. Extra writers are copies
 * of the test binary started with --log-writer, a tag, a thread count and a line count.
 */
#include "harness/files.h"
#include "harness/log.h"
#include "harness/processes.h"
#include "harness/registry.h"
#include "log.h"
#include "log_writer.h"
#include "program.h"
#include "text.h"
#include "wide.h"

#include <aclapi.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

using namespace harness;

namespace {

constexpr wchar_t kLockName[] = L"Global\\TALVERIN_log_mutex";

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetSettings();
        DeleteLog();
        // Turns logging on machine-wide; the tests call ReadCommonSettings before their first
        // OpenLog.
        SetDword(HKEY_LOCAL_MACHINE, L"Software\\TALVERIN", L"Log", 1);
    }
    void TearDown() override {
        tlvr::CloseLog();
        DeleteLog();
        ResetSettings();
    }
    static void OpenAgentLog() {
        tlvr::SetProgram(tlvr::ProgramKind::Agent);
        tlvr::ReadCommonSettings();
        ASSERT_TRUE(tlvr::OpenLog());
    }
};

TEST_F(LogTest, NewFileStartsWithMarkExistingFileGetsNone) {
    tlvr::SetProgram(tlvr::ProgramKind::Converter);
    tlvr::ReadCommonSettings();
    ASSERT_TRUE(tlvr::OpenLog());
    tlvr::WriteLogLine(u"second line");
    tlvr::CloseLog();
    // Written after CloseLog, this line must not reach the file, as the two-entry list below
    // shows.
    tlvr::WriteLogLine(u"dropped after close");

    std::vector<BYTE> bytes = ReadFileBytes(LogPath());
    ASSERT_GE(bytes.size(), 2u);
    // 0xFF 0xFE is the UTF-16 little-endian byte-order mark that only a newly created file
    // receives.
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xFE);
    EXPECT_EQ(LogEntries(), (std::vector<std::wstring>{L"Converter started.", L"second line"}));

    // An existing file, even an empty one, is appended to without a mark.
    WriteFileBytes(LogPath(), "");
    tlvr::SetProgram(tlvr::ProgramKind::Agent);
    // The existing, empty file is appended to, so its first byte starts the stamp rather than
    // being 0xFF.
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
    // GetSystemTime gives UTC, so the date read just before opening should match the stamp's date.
    SYSTEMTIME before;
    ::GetSystemTime(&before);
    ASSERT_TRUE(tlvr::OpenLog());
    tlvr::CloseLog();
    const std::vector<BYTE> bytes = ReadFileBytes(LogPath());
    std::wstring text;
    // Decodes little-endian UTF-16 pairs after the two mark bytes, low byte first.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
        text.push_back(static_cast<wchar_t>(bytes[i] | (bytes[i + 1] << 8)));
    wchar_t expectedDate[32];
    swprintf(expectedDate, 32, L"%d-%02d-%02d ", before.wYear, before.wMonth, before.wDay);
    EXPECT_EQ(text.substr(0, 11), expectedDate);
    // This gives 41 characters: a 23-character stamp, colon and tab, the 14 characters of "Agent
    // started." and CR LF.
    ASSERT_EQ(text.size(), 24u + 1 + 14 + 2);
    EXPECT_EQ(text.substr(23), L":\tAgent started.\r\n");
}

TEST_F(LogTest, LinesOfTwoProcessesAndManyThreadsLandWhole) {
    constexpr int kThreads = 6;
    constexpr int kLines = 150;
    tlvr::SetProgram(tlvr::ProgramKind::Agent);
    tlvr::ReadCommonSettings();
    // The second writer uses tag B and the same counts, and opens the log itself, adding its own
    // start line.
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
    // The entries are 2 start lines plus 2 × 6 × 150 = 1800 writer lines, so 1802 entries mean no
    // line was split into extra entries.
    EXPECT_EQ(entries.size(), 2u + 2u * kThreads * kLines);
}

TEST_F(LogTest, ManyProcessesAndThreadsEveryLineWholeNoneLost) {
    constexpr int kProcesses = 8;  // this one included
    constexpr int kThreads = 3;
    constexpr int kLines = 300;
    std::vector<std::string> tags{"T0"};
    std::vector<tlvr::ProcessHandles> others;
    for (int p = 1; p < kProcesses; ++p) {
        tags.push_back("T" + std::to_string(p));
        others.push_back(StartProcess(Quoted(BinPath(L"win_tests.exe")) + L" --log-writer " + Widen(tags.back()) +
                                      L" " + std::to_wstring(kThreads) + L" " + std::to_wstring(kLines)));
        ASSERT_TRUE(others.back().process);
    }
    EXPECT_EQ(tests::RunLogWriter(tags[0], kThreads, kLines), 0);
    for (tlvr::ProcessHandles& other : others) EXPECT_EQ(WaitExit(other, 120000), 0u);

    // 8 × 3 × 300 = 7200 writer lines are expected, with 8 start lines, so the log should hold
    // 7208 entries.
    const tests::LogTally tally = tests::TallyWriterLines(tags, kThreads, kLines);
    EXPECT_EQ(tally.expected, static_cast<size_t>(kProcesses * kThreads * kLines));
    EXPECT_EQ(tally.whole, tally.expected);
    EXPECT_EQ(tally.lost, 0u);
    EXPECT_EQ(tally.repeated, 0u);
    EXPECT_EQ(tally.torn, 0u);
    EXPECT_EQ(tally.starts, static_cast<size_t>(kProcesses));
    EXPECT_EQ(LogEntries().size(), tally.expected + kProcesses);
}

TEST_F(LogTest, LockOfADeadOrHangingWriterDoesNotStopTheLog) {
    OpenAgentLog();
    // Requests only the rights needed to wait on and release the lock, as any other user's program
    // could.
    tlvr::UniqueKernelHandle lock(::OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kLockName));
    ASSERT_TRUE(lock) << ::GetLastError();

    // A writer that ended while holding the lock leaves it abandoned.
    std::thread([&] { ASSERT_EQ(::WaitForSingleObject(lock.get(), 5000), WAIT_OBJECT_0); }).join();
    tlvr::WriteLogLine(u"after a dead writer");
    // The line's writer took the abandoned lock over and gave it back: it is free.
    std::thread([&] {
        EXPECT_EQ(::WaitForSingleObject(lock.get(), 0), WAIT_OBJECT_0);
        ::ReleaseMutex(lock.get());
    }).join();

    // A writer that hangs while holding it holds the others up only for a while.
    tlvr::UniqueKernelHandle taken(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    tlvr::UniqueKernelHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Owns the lock until done is set, so every other writer finds it held meanwhile.
    std::thread hanging([&] {
        ::WaitForSingleObject(lock.get(), 5000);
        ::SetEvent(taken.get());
        ::WaitForSingleObject(done.get(), INFINITE);
        ::ReleaseMutex(lock.get());
    });
    ASSERT_EQ(::WaitForSingleObject(taken.get(), 10000), WAIT_OBJECT_0);
    tlvr::UniqueKernelHandle written(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Writes on its own thread so that the main thread can bound the wait through the written
    // event.
    std::thread writer([&] {
        tlvr::WriteLogLine(u"while a writer hangs");
        ::SetEvent(written.get());
    });
    // Far beyond the bound of the wait: the line must not wait for the hanging writer.
    EXPECT_EQ(::WaitForSingleObject(written.get(), 30000), WAIT_OBJECT_0);
    ::SetEvent(done.get());
    hanging.join();
    writer.join();
    tlvr::WriteLogLine(u"after the hanging writer");
    tlvr::CloseLog();

    // The line written while the lock was held still lands, in call order.
    EXPECT_EQ(LogEntries(), (std::vector<std::wstring>{L"Agent started.", L"after a dead writer",
                                                       L"while a writer hangs", L"after the hanging writer"}));
}

TEST_F(LogTest, EveryUsersProgramsMayTakeTheLockButNotChangeIt) {
    OpenAgentLog();
    // READ_CONTROL suffices to read the DACL. The mutex exists because OpenAgentLog opened the
    // log.
    tlvr::UniqueKernelHandle lock(::OpenMutexW(READ_CONTROL, FALSE, kLockName));
    ASSERT_TRUE(lock) << ::GetLastError();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(::GetSecurityInfo(lock.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    // Frees the descriptor that GetSecurityInfo allocated. dacl points into it, so it must live
    // past the loop.
    tlvr::UniqueLocal descriptorOwner(descriptor);
    ASSERT_NE(dacl, nullptr);

    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    ASSERT_TRUE(::AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone));
    ACCESS_MASK everyoneMask = 0;
    // ORs the rights of every allow entry for Everyone, so rights spread over several entries are
    // all counted.
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, &ace));
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && ::EqualSid(&allowed->SidStart, everyone))
            everyoneMask |= allowed->Mask;
    }
    ::FreeSid(everyone);
    // The exact match leaves Everyone no right such as WRITE_DAC or WRITE_OWNER that would let
    // another user alter the lock.
    EXPECT_EQ(everyoneMask, static_cast<ACCESS_MASK>(SYNCHRONIZE | MUTEX_MODIFY_STATE));
}

}  // namespace
