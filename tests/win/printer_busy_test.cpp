// The printer's description file held without sharing by another process, as
// the printer driver does while it loads it: the converter and the producer
// wait for it a short while instead of losing the job.
#include "harness/files.h"
#include "harness/log.h"
#include "harness/printer.h"
#include "harness/processes.h"
#include "harness/registry.h"
#include "harness/watchers.h"

#include <winspool.h>

#include <gtest/gtest.h>

#include <memory>

using namespace harness;

namespace {

const std::wstring kKey = L"Software\\TALVERIN";

std::wstring DescriptionFilePath() {
    wchar_t dir[MAX_PATH] = {};
    DWORD needed = 0;
    if (!::GetPrinterDriverDirectoryW(nullptr, const_cast<wchar_t*>(L"Windows x64"), 1, reinterpret_cast<BYTE*>(dir),
                                      sizeof dir, &needed))
        return {};
    return std::wstring(dir) + L"\\3\\TALVERIN.PPD";
}

// Opens the file without any sharing, as the driver's loader does.
tlvr::UniqueFile HoldExclusively(const std::wstring& path) {
    return tlvr::UniqueFile(::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
}

std::string Bytes(const std::wstring& path) {
    const std::vector<BYTE> b = ReadFileBytes(path);
    return std::string(b.begin(), b.end());
}

class PrinterBusyTest : public ::testing::Test {
protected:
    void SetUp() override {
        InstallPrinter();
        ResetSettings();
        DeleteLog();
        SetConverterSettings();
    }
    void TearDown() override {
        listener_.reset();
        DeleteLog();
        ResetSettings();
    }
    static void SetConverterSettings() {
        SetDword(HKEY_LOCAL_MACHINE, kKey, L"Log", 1);
        SetDword(HKEY_LOCAL_MACHINE, kKey, L"Message Mode", 1);
        SetDword(HKEY_CURRENT_USER, kKey, L"TXT: Enabled", 1);
        SetDword(HKEY_CURRENT_USER, kKey, L"TXT: Keep formatting", 0);
        SetDword(HKEY_CURRENT_USER, kKey, L"TXT: Separate", 0);
        SetDword(HKEY_CURRENT_USER, kKey, L"TXT: Encoding", 2);
    }
    // A one-page job made by the producer while nothing holds the printer.
    static std::wstring ProduceJob(const std::wstring& dirName) {
        const std::wstring dir = FreshJobDirectory(dirName);
        const std::wstring input = ScratchDir() + dirName + L".txt";
        WriteFileBytes(input, "Held printer\nsecond line\n");
        EXPECT_EQ(harness::Run(Quoted(BinPath(L"vpsubmit.exe")) + L" --no-signal --dir " + Quoted(dir) + L" " +
                               Quoted(input)),
                  0u);
        ResetSettings();  // the producer's job value is not needed here
        SetConverterSettings();
        return dir;
    }
    std::unique_ptr<Listener> listener_;
};

TEST_F(PrinterBusyTest, ConverterWaitsForTheDescriptionFileOrReportsAfterItsBound) {
    const std::wstring description = DescriptionFilePath();
    ASSERT_TRUE(FileExists(description)) << Narrow(description);
    struct Case {
        const wchar_t* name;
        bool released;  // released while the converter waits, or held to its end
    };
    for (const Case& c : {Case{L"brief", true}, Case{L"held", false}}) {
        SCOPED_TRACE(Narrow(c.name));
        const std::wstring dir = ProduceJob(std::wstring(L"busy_") + c.name);
        DeleteLog();
        listener_ = std::make_unique<Listener>();
        tlvr::ProcessHandles converter;
        {
            tlvr::UniqueFile held = HoldExclusively(description);
            ASSERT_TRUE(held) << ::GetLastError();
            converter = StartProcess(Quoted(BinPath(L"tlvrdisp.exe")) + L" " + dir + L"\\job_1.ini");
            ASSERT_TRUE(converter.process);
            // The converter opens the printer right after its first log line;
            // a little more and it is in the middle of loading the printer.
            ASSERT_TRUE(WaitForLogEntry(L"Converter started."));
            if (c.released) ::Sleep(300);
            else EXPECT_EQ(::WaitForSingleObject(converter.process.get(), 60000), WAIT_OBJECT_0);
        }
        EXPECT_EQ(WaitExit(converter, 60000), c.released ? 0u : 1u);
        listener_->Stop();
        bool unavailable = false;
        for (const Broadcast& b : listener_->Records()) unavailable = unavailable || b.wParam == 0xF052;
        if (c.released) {
            EXPECT_FALSE(unavailable);
            EXPECT_EQ(Bytes(dir + L"\\job_1_p0001.txt"), "Held printer\r\nsecond line\r\n");
        } else {
            // Held beyond the wait: the hold really blocks the printer, and the
            // converter gives up with its report instead of waiting for ever.
            EXPECT_TRUE(unavailable);
            EXPECT_EQ(CountEntries(L"Source printer device is unavailable."), 1u);
        }
    }
}

TEST_F(PrinterBusyTest, ProducerWaitsForTheDescriptionFile) {
    const std::wstring description = DescriptionFilePath();
    const std::wstring dir = FreshJobDirectory(L"busy_producer");
    const std::wstring input = ScratchDir() + L"busy_producer.txt";
    WriteFileBytes(input, "Held printer\n");
    tlvr::ProcessHandles producer;
    {
        tlvr::UniqueFile held = HoldExclusively(description);
        ASSERT_TRUE(held) << ::GetLastError();
        producer = StartProcess(Quoted(BinPath(L"vpsubmit.exe")) + L" --no-signal --dir " + Quoted(dir) + L" " +
                                Quoted(input));
        ASSERT_TRUE(producer.process);
        ::Sleep(500);
    }
    EXPECT_EQ(WaitExit(producer, 60000), 0u);
    EXPECT_TRUE(FileExists(dir + L"\\job_1.ini"));
    EXPECT_TRUE(FileExists(dir + L"\\job_1_p0001.emf"));
}

}  // namespace
