// The agent's wait for the converter has a bound: a converter that never
// ends is ended, reported, and its job goes the way of a failed conversion.
#include "bench.h"

#include <gtest/gtest.h>

#include <tlhelp32.h>

using namespace bench;

namespace {

// Processes of that file name running right now.
int Running(const wchar_t* name) {
    tlvr::UniqueFile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return -1;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry))
        count += _wcsicmp(entry.szExeFile, name) == 0;
    return count;
}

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
    ASSERT_EQ(Running(L"tlvrdisp.exe"), 0);

    Listener listener;
    const DWORD start = ::GetTickCount();
    const DWORD code = bench::Run(Quoted(dir + L"\\agent.exe") + L" --run-converter " + Quoted(job) + L" 2000", 60000);
    const DWORD elapsed = ::GetTickCount() - start;
    EXPECT_EQ(code, 1u);
    EXPECT_GE(elapsed, 2000u);
    EXPECT_LT(elapsed, 20000u);
    ASSERT_TRUE(listener.WaitForRecords(1));
    EXPECT_EQ(listener.Records()[0].wParam, 0xF010u);
    EXPECT_EQ(listener.Records()[0].lParam, static_cast<std::uint64_t>(ERROR_TIMEOUT));
    EXPECT_FALSE(FileExists(job));
    EXPECT_EQ(Running(L"tlvrdisp.exe"), 0);
    ResetSettings();
}

}  // namespace
