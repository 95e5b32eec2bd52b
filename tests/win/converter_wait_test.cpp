// The agent's wait for the converter has a bound: a converter that never
// ends is ended, reported, and its job goes the way of a failed conversion.
#include "harness/files.h"
#include "harness/printer.h"
#include "harness/processes.h"
#include "harness/registry.h"
#include "harness/watchers.h"

#include <gtest/gtest.h>

using namespace harness;

namespace {

TEST(ConverterWait, ConverterThatNeverEndsIsEndedAndReported) {
    InstallPrinter();
    ResetSettings();
    SetDword(HKEY_LOCAL_MACHINE, L"Software\\TALVERIN", L"Message Mode", 1);
    // The test program as the agent, beside a converter that never ends.
    const std::wstring dir = FreshJobDirectory(L"hanging converter");
    ASSERT_TRUE(::CopyFileW(BinPath(L"win_tests.exe").c_str(), (dir + L"\\agent.exe").c_str(), FALSE));
    ASSERT_TRUE(::CopyFileW(BinPath(L"hang_converter.exe").c_str(), (dir + L"\\tlvrdisp.exe").c_str(), FALSE));
    const std::wstring job = dir + L"\\job.ini";
    WriteFileBytes(job, "[Device]\r\nDeviceName=TALVERIN\r\n[EMF]\r\nCount=1\r\n");
    ASSERT_EQ(harness::RunningPrograms(L"tlvrdisp.exe"), 0);

    Listener listener;
    const DWORD start = ::GetTickCount();
    const DWORD code =
        harness::Run(Quoted(dir + L"\\agent.exe") + L" --run-converter " + Quoted(job) + L" 2000", 60000);
    const DWORD elapsed = ::GetTickCount() - start;
    EXPECT_EQ(code, 1u);
    EXPECT_GE(elapsed, 2000u);
    EXPECT_LT(elapsed, 20000u);
    ASSERT_TRUE(listener.WaitForRecords(1));
    EXPECT_EQ(listener.Records()[0].wParam, 0xF010u);
    EXPECT_EQ(listener.Records()[0].lParam, static_cast<std::uint64_t>(ERROR_TIMEOUT));
    EXPECT_TRUE(FileExists(job));  // kept, so that the job can be converted again
    EXPECT_EQ(harness::RunningPrograms(L"tlvrdisp.exe"), 0);
    ResetSettings();
}

// 0 and 1 are the converter's own ends; any other exit code is a crash or
// someone ending it, which the agent reports, keeping the job's files.
TEST(ConverterWait, ConverterThatCrashesOrIsEndedIsReported) {
    InstallPrinter();
    ResetSettings();
    SetDword(HKEY_LOCAL_MACHINE, L"Software\\TALVERIN", L"Message Mode", 1);
    const std::wstring dir = FreshJobDirectory(L"ending converter");
    ASSERT_TRUE(::CopyFileW(BinPath(L"win_tests.exe").c_str(), (dir + L"\\agent.exe").c_str(), FALSE));
    ASSERT_TRUE(::CopyFileW(BinPath(L"hang_converter.exe").c_str(), (dir + L"\\tlvrdisp.exe").c_str(), FALSE));
    struct Case {
        const wchar_t* exitCode;
        bool whole;  // the agent goes on with the job
    };
    const Case cases[] = {
        {L"0", true},           {L"1", true},  {L"0xC0000005", false},
        {L"0xC0000409", false}, {L"2", false}, {L"0x40010004", false},
    };
    Listener listener;
    size_t reports = 0;
    for (const Case& c : cases) {
        const std::wstring job = dir + L"\\job.ini";
        const std::wstring page = dir + L"\\job_p0001.emf";
        WriteFileBytes(job, "[Device]\r\nDeviceName=TALVERIN\r\n[EMF]\r\nCount=1\r\n");
        WriteFileBytes(page, "page");
        ::WritePrivateProfileStringW(L"EMF", L"File0", page.c_str(), job.c_str());
        ::WritePrivateProfileStringW(L"Document", L"TestConverterExit", c.exitCode, job.c_str());
        ::WritePrivateProfileStringW(nullptr, nullptr, nullptr, nullptr);
        const DWORD code =
            harness::Run(Quoted(dir + L"\\agent.exe") + L" --run-converter " + Quoted(job) + L" 60000", 60000);
        EXPECT_EQ(code, c.whole ? 0u : 1u) << Narrow(c.exitCode);
        if (!c.whole) {
            ASSERT_TRUE(listener.WaitForRecords(++reports)) << Narrow(c.exitCode);
            EXPECT_EQ(listener.Records().back().wParam, 0xF010u) << Narrow(c.exitCode);
            EXPECT_EQ(listener.Records().back().lParam, static_cast<std::uint64_t>(ERROR_PROCESS_ABORTED))
                << Narrow(c.exitCode);
        }
        EXPECT_TRUE(FileExists(job)) << Narrow(c.exitCode);
        EXPECT_TRUE(FileExists(page)) << Narrow(c.exitCode);
    }
    // The converter's own ends are not reported by the agent.
    EXPECT_EQ(listener.Records().size(), reports);
    ResetSettings();
}

}  // namespace
