// Bringing the client's window to the front, from many threads at once.
#include "activation.h"
#include "harness/processes.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace harness;

namespace {

TEST(WindowActivation, OverlappingActivationsRestoreTheUsersTimeOut) {
    ::SystemParametersInfoW(SPI_SETFOREGROUNDLOCKTIMEOUT, 0, reinterpret_cast<void*>(123456), SPIF_SENDCHANGE);
    tlvr::ProcessHandles client =
        StartProcess(Quoted(BinPath(L"tlvrclient.exe")) + L" --class \"TALVERIN activation test\"");
    ASSERT_TRUE(client.process);
    ::WaitForInputIdle(client.process.get(), 10000);
    HWND window = nullptr;
    ASSERT_TRUE(
        WaitFor([&] { return (window = ::FindWindowW(L"TALVERIN activation test", nullptr)) != nullptr; }, 60000));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([window] {
            for (int i = 0; i < 10; ++i) tlvr::ActivateWindow(window);
        });
    for (std::thread& t : threads) t.join();
    DWORD timeout = 0;
    ::SystemParametersInfoW(SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &timeout, 0);
    EXPECT_EQ(timeout, 123456u);
    // In command-line mode the first window of the client's process is the one activated.
    ::EnumWindows(tlvr::ActivateFirstWindowOfProcess, static_cast<LPARAM>(client.processId));
    EXPECT_EQ(::GetForegroundWindow(), window);
    ::TerminateProcess(client.process.get(), 0);
    WaitExit(client, 5000);
}

}  // namespace
