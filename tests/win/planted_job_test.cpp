// Job values and job files that another user planted: the agent deletes and
// writes nothing outside the job's own folder.
#include "delivery_fixture.h"
#include "harness/emf.h"
#include "harness/events.h"
#include "harness/files.h"
#include "harness/log.h"
#include "harness/registry.h"
#include "harness/watchers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace harness;
using namespace delivery;

namespace {

// Job values that name files no printer side made for this user.
class PlantedJobTest : public DeliveryTest {
protected:
    void SetUp() override {
        DeliveryTest::SetUp();
        victim_ = FreshJobDirectory(L"victim");
        planted_ = FreshJobDirectory(L"planted");
        // The victim's files: a page the converter could read, and a document.
        ASSERT_TRUE(RecordPage(victim_ + L"\\thesis.emf", L"Courier New", 10, {{300, 300, L"my thesis"}}));
        WriteFileBytes(victim_ + L"\\thesis.doc", "chapter 1");
    }
    // Stores the job value as a printer side would and signals the agent.
    void Plant(const std::wstring& jobFile) {
        SetString(HKEY_LOCAL_MACHINE, kKey, CurrentUserName(), jobFile);
        ASSERT_TRUE(SetNamedEvent(UserPrintEventName()));
    }
    void ExpectVictimUntouched(const char* name) const {
        EXPECT_EQ(ReadFileBytes(victim_ + L"\\thesis.doc"),
                  std::vector<BYTE>({'c', 'h', 'a', 'p', 't', 'e', 'r', ' ', '1'}))
            << name;
        EXPECT_TRUE(FileExists(victim_ + L"\\thesis.emf")) << name;
        EXPECT_FALSE(FileExists(victim_ + L"\\thesis.txt")) << name;
    }
    std::wstring victim_, planted_;
};

TEST_F(PlantedJobTest, AJobFileListingAnotherFoldersFilesDeletesAndWritesNothingThere) {
    // Clipboard mode with no client to reach: after the converter, the agent
    // discards the job's files.
    SetDword(HKEY_LOCAL_MACHINE, kKey, L"Transfer Mode", 2);
    SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application", L"C:\\no\\such\\client.exe");
    StartAgent();
    Listener listener;
    struct Case {
        DWORD keepPages;       // "EMF: Enabled"; either way the converter's refused page leaves [EMF] to the agent
        size_t agentRefusals;  // pages the agent's discard found listed and left
    };
    const Case cases[] = {{0, 2}, {1, 2}};
    size_t seen = 0;
    for (const Case& c : cases) {
        SetDword(HKEY_LOCAL_MACHINE, kKey + L"\\Defaults", L"EMF: Enabled", c.keepPages);
        // Written by someone else, in a folder of their own, listing the victim's files.
        const std::wstring job = planted_ + L"\\job.ini";
        WritePrivateProfileStringW(L"Device", L"DeviceName", L"TALVERIN", job.c_str());
        WritePrivateProfileStringW(L"EMF", L"Count", L"2", job.c_str());
        WritePrivateProfileStringW(L"EMF", L"File0", (victim_ + L"\\thesis.emf").c_str(), job.c_str());
        WritePrivateProfileStringW(L"EMF", L"File1", (planted_ + L"\\..\\victim\\thesis.doc").c_str(), job.c_str());
        WritePrivateProfileStringW(nullptr, nullptr, nullptr, nullptr);
        const size_t refusedBefore = CountEntries(L"Page file not beside the job description file: left in place.");
        Plant(job);
        seen += 2;
        ASSERT_TRUE(listener.WaitForRecords(seen, 40000)) << c.keepPages;
        EXPECT_EQ(listener.Records()[seen - 2].wParam, 0xF048u) << c.keepPages;  // the converter refuses the page
        EXPECT_EQ(listener.Records()[seen - 1].wParam, 0xF007u) << c.keepPages;
        // The planted file itself is a job file, and goes.
        ASSERT_TRUE(WaitFor([&] { return !FileExists(job); }, 5000)) << c.keepPages;
        ExpectVictimUntouched(c.keepPages ? "pages kept by the converter" : "pages deleted by the converter");
        EXPECT_EQ(CountEntries(L"Page file not beside the job description file: left in place.") - refusedBefore,
                  c.agentRefusals);
    }
}

TEST_F(PlantedJobTest, AJobValueNamingAnotherFileLeavesItInPlace) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::uint64_t code;
    };
    const Case cases[] = {
        {"empty client", [] { SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application", L""); }, 112},
        {"command line, client not startable",
         [] { SetString(HKEY_LOCAL_MACHINE, kKey, L"Client Application", L"C:\\no\\such\\client.exe"); }, 113},
    };
    StartAgent();
    Listener listener;
    size_t seen = 0;
    for (const Case& c : cases) {
        c.arrange();
        Plant(victim_ + L"\\thesis.doc");
        ASSERT_TRUE(listener.WaitForRecords(++seen, 40000)) << c.name;
        EXPECT_EQ(listener.Records().back().wParam, c.code) << c.name;
        ASSERT_TRUE(WaitForLine(L"Not a job description file: left in place.", seen)) << c.name;
        ExpectVictimUntouched(c.name);
    }
}

}  // namespace
