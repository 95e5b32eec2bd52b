// Named objects and files another user can make first, hold or flood: none
// of them keeps a user's printing away. Under Wine every process runs with
// one token, but a kernel object keeps the owner its maker gave it, so "made
// by another user" is an object made here with another user's SID as its
// owner (and, where it matters, a list that shuts everybody else out).
#include "harness/agent.h"
#include "harness/events.h"
#include "harness/files.h"
#include "harness/log.h"
#include "harness/processes.h"
#include "harness/registry.h"
#include "harness/watchers.h"
#include "event_names.h"
#include "job_record.h"
#include "job_stores.h"
#include "object_trust.h"
#include "wide.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

using namespace harness;

namespace {

const std::wstring kClientClass = L"TALVERIN sample client";
const std::wstring kSharedEvent = L"Global\\TALVERIN_shared_printing_event";
const std::wstring kKillEvent = L"Global\\TALVERIN_killevent";
const std::wstring kReady = L"Global\\tlvr_test_locks_held";
// A user of the machine who is not the one printing.
const std::wstring kOtherUser = L"S-1-5-21-1-2-3-1001";

// An event made first by the other user: owned by them, with `dacl` (SDDL).
tlvr::UniqueKernelHandle SquatEvent(const std::wstring& name, const std::wstring& dacl) {
    tlvr::SecurityFromText security;
    if (!tlvr::MakeSecurity(tlvr::U16((L"O:" + kOtherUser + dacl).c_str()), security)) return {};
    return tlvr::UniqueKernelHandle(::CreateEventW(security.get(), TRUE, FALSE, name.c_str()));
}

class SquatTest : public ::testing::Test {
protected:
    void SetUp() override {
        record_ = ScratchDir() + L"squat_received.txt";
        DeliverToRecordingClient(record_);
        jobs_ = FreshJobDirectory(L"squat jobs");
        input_ = ScratchDir() + L"squat.txt";
        WriteFileBytes(input_, "Squatted.\n");
    }
    void TearDown() override {
        if (holder_.process) ::TerminateProcess(holder_.process.get(), 0);
        StopAgent();
        squatted_.clear();
        EndWindowsOfClass(kClientClass);
        DeleteLog();
        ResetSettings();
    }
    void StartAgent() {
        agent_ = StartProcess(Quoted(BinPath(L"vpagent.exe")));
        ASSERT_TRUE(agent_.process);
        ASSERT_TRUE(WaitForLogEntry(L"Waiting for events.", 1, 20000)) << "the agent did not start serving";
    }
    // Through its own kill event: the machine's may be the other user's.
    void StopAgent() {
        if (!agent_.process) return;
        SetNamedEvent(tlvr::W(tlvr::OwnKillEventName(tlvr::U16(kKillEvent.c_str()), agent_.processId)));
        EXPECT_NE(WaitExit(agent_, 15000), kTimedOut);
        agent_ = {};
    }
    DWORD Produce(const std::wstring& extra, std::string* errors = nullptr) {
        const std::wstring line =
            Quoted(BinPath(L"vpsubmit.exe")) + L" " + extra + L" --dir " + Quoted(jobs_) + L" " + Quoted(input_);
        std::string ignored;
        return RunCapturingErrors(line, errors ? *errors : ignored);
    }
    size_t Received() const {
        const std::vector<BYTE> bytes = ReadFileBytes(record_);
        return static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    }
    // Another user's program takes the locks and keeps them.
    void HoldLocks(const std::vector<std::wstring>& names) {
        std::wstring line = Quoted(BinPath(L"lockholder.exe")) + L" " + Quoted(kReady);
        for (const std::wstring& name : names) line += L" " + Quoted(name);
        holder_ = StartProcess(line);
        ASSERT_TRUE(holder_.process);
        ASSERT_TRUE(WaitFor([&] { return EventSignalled(kReady); }, 20000));
    }

    std::wstring record_, jobs_, input_;
    tlvr::ProcessHandles agent_, holder_;
    std::vector<tlvr::UniqueKernelHandle> squatted_;
};

// The user's print event made first by another user, with a list that lets
// everybody do anything or with one that shuts the user out: the agent says
// so (no silent end) and still takes the jobs stored for the user; the
// producer refuses a job it would announce through that event, with a clear
// message, and stores nothing.
TEST_F(SquatTest, ThePrintEventMadeByAnotherUserIsReportedAndNoJobIsLost) {
    for (const wchar_t* dacl : {L"D:(A;;GA;;;WD)", L"D:(D;;GA;;;WD)"}) {
        squatted_.push_back(SquatEvent(UserPrintEventName(), dacl));
        ASSERT_TRUE(squatted_.back()) << ::GetLastError();
        Listener listener;
        StartAgent();
        ASSERT_TRUE(listener.WaitForRecords(1, 20000));
        EXPECT_EQ(listener.Records()[0].wParam, 0xF002u);
        EXPECT_EQ(::WaitForSingleObject(agent_.process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

        std::string errors;
        EXPECT_EQ(Produce(L"", &errors), 1u);
        EXPECT_NE(errors.find("was made by another account"), std::string::npos) << errors;
        EXPECT_TRUE(StoredJobs(UserJobKey()).empty());

        // A job stored for the user without the event (a printer side that
        // does not check) and a shared job still go through.
        const size_t before = Received();
        ASSERT_EQ(Produce(L"--no-signal"), 0u);
        ASSERT_EQ(Produce(L"--to shared"), 0u);
        EXPECT_TRUE(WaitFor([&] { return Received() == before + 2; }, 30000)) << Narrow(dacl);
        StopAgent();
        squatted_.clear();
    }
}

// Objects every agent shares, made first by another user, and old locks held
// by another user: agents that start later run, and every job goes through,
// none refused.
TEST_F(SquatTest, SharedObjectsMadeOrHeldByAnotherUserRefuseNoJob) {
    // The shared printing event, shutting everybody out.
    squatted_.push_back(SquatEvent(kSharedEvent, L"D:(D;;GA;;;WD)"));
    // The machine's kill event, set for good.
    squatted_.push_back(SquatEvent(kKillEvent, L"D:(A;;GA;;;WD)"));
    ASSERT_TRUE(squatted_[0] && squatted_[1]);
    ASSERT_TRUE(::SetEvent(squatted_[1].get()));
    // The old locks, and the log's, held for good.
    HoldLocks({L"Global\\TALVERIN_job_handover", L"Global\\TALVERIN_job_store",
               L"Global\\TALVERIN_job_handover_" + CurrentUserName(), L"Global\\TALVERIN_log_mutex"});
    Listener listener;
    StartAgent();
    EXPECT_TRUE(WaitForLogEntry(L"The kill event " + kKillEvent + L" was made by another account: not used."));
    EXPECT_EQ(::WaitForSingleObject(agent_.process.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    constexpr int kJobs = 3;
    for (int i = 0; i < kJobs; ++i) {
        EXPECT_EQ(Produce(L""), 0u);
        EXPECT_EQ(Produce(L"--to shared"), 0u);
    }
    EXPECT_TRUE(WaitFor([&] { return Received() == 2 * kJobs; }, 60000)) << Received();
    ASSERT_TRUE(listener.Settle());
    EXPECT_TRUE(listener.Records().empty());
}

// A claim of a shared job made in the machine's claims folder before the job
// arrives (its path is easy to guess): left there, it is no claim; held open
// by another program, the job waits for it to be let go, and then goes
// through.
TEST_F(SquatTest, AForeignClaimNeverStrandsAJob) {
    StartAgent();
    const std::wstring claims = ClaimsFolder();
    const auto claimOf = [&](int id) {
        return std::wstring(tlvr::W(tlvr::RecordPath(
            tlvr::U16(claims.c_str()), tlvr::U16((jobs_ + L"\\job_" + std::to_wstring(id) + L".ini").c_str()))));
    };
    WriteFileBytes(claimOf(1), "not a claim\n");
    ASSERT_EQ(Produce(L"--to shared"), 0u);
    EXPECT_TRUE(WaitFor([&] { return Received() == 1; }, 30000));

    tlvr::UniqueFile held(
        ::CreateFileW(claimOf(2).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(held);
    ASSERT_EQ(Produce(L"--to shared"), 0u);
    EXPECT_FALSE(WaitFor([&] { return Received() == 2; }, 3000)) << "taken while the claim was held";
    EXPECT_EQ(StoredJobs(SharedJobKey()).size(), 1u) << "the job waits in its store";
    held.reset();
    EXPECT_TRUE(WaitFor([&] { return Received() == 2; }, 90000));
    EXPECT_TRUE(StoredJobs(SharedJobKey()).empty());
}

// Who may do what with the jobs keys, as the producer makes them: the user
// may take jobs from the user's own key, everybody from "Shared", nobody but
// the administrators and the printer side's accounts may change the jobs key
// itself. A key of the user's that a user who is not the printer side made
// first is not used.
TEST_F(SquatTest, TheJobsKeysAccessListsAndAForeignUsersKey) {
    ASSERT_EQ(Produce(L"--no-signal"), 0u);
    ASSERT_EQ(Produce(L"--to shared --no-signal"), 0u);
    const std::wstring jobs = KeyAccessText(L"Software\\TALVERIN\\Jobs");
    const std::wstring user = KeyAccessText(UserJobKey());
    const std::wstring shared = KeyAccessText(SharedJobKey());
    std::printf("[ figure ] jobs key:   %s\n[ figure ] user's key: %s\n[ figure ] Shared:     %s\n",
                Narrow(jobs).c_str(), Narrow(user).c_str(), Narrow(shared).c_str());
    EXPECT_NE(jobs.find(L"(A;;KR;;;BU)"), std::wstring::npos) << Narrow(jobs);
    // Reading, listing and watching the key, setting and removing values
    // (0x2001b; the text form spells it out in object rights).
    const std::wstring take = L"CCDCSWRPRC";
    EXPECT_NE(shared.find(L"(A;;" + take + L";;;BU)"), std::wstring::npos) << Narrow(shared);
    const std::wstring sid(tlvr::W(tlvr::AccountSidText(tlvr::U16(CurrentUserName().c_str()))));
    ASSERT_FALSE(sid.empty());
    EXPECT_NE(user.find(L"(A;;" + take + L";;;" + sid + L")"), std::wstring::npos) << Narrow(user);
    EXPECT_EQ(user.find(L";;;BU)"), std::wstring::npos) << Narrow(user);

    // A user key that the other user owns: the producer does not store into
    // it, and says why.
    DeleteTree(HKEY_LOCAL_MACHINE, UserJobKey());
    tlvr::SecurityFromText security;
    ASSERT_TRUE(tlvr::MakeSecurity(tlvr::U16((L"O:" + kOtherUser + L"D:(A;;KA;;;WD)").c_str()), security));
    tlvr::UniqueKey key;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, UserJobKey().c_str(), 0, nullptr, 0, WRITE_OWNER | WRITE_DAC,
                                security.get(), key.put(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegSetKeySecurity(key.get(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                  security.descriptor.get()),
              ERROR_SUCCESS);
    ASSERT_NE(KeyAccessText(UserJobKey()).find(L"O:" + kOtherUser), std::wstring::npos)
        << Narrow(KeyAccessText(UserJobKey()));
    std::string errors;
    EXPECT_EQ(Produce(L"--no-signal", &errors), 1u);
    EXPECT_NE(errors.find("cannot store the job value"), std::string::npos) << errors;
    EXPECT_TRUE(StoredJobs(UserJobKey()).empty());
}

// A standard user's agent has no right to change the settings key (on
// Windows the installer gives users only reading there; here an entry that
// denies the user setting and removing values stands for that). Its jobs in
// the jobs keys go through and their values go; a job of the old place goes
// through once, its value staying behind.
TEST_F(SquatTest, AnAgentWithoutTheRightToChangeTheSettingsTakesItsJobs) {
    ASSERT_EQ(Produce(L"--no-signal"), 0u);  // makes the user's jobs key, as a printer side does
    ASSERT_EQ(Produce(L"--old-place --no-signal"), 0u);
    const std::wstring sid(tlvr::W(tlvr::AccountSidText(tlvr::U16(CurrentUserName().c_str()))));
    {
        tlvr::UniqueKey settings;
        ASSERT_EQ(
            ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\TALVERIN", 0, READ_CONTROL | WRITE_DAC, settings.put()),
            ERROR_SUCCESS);
        const std::wstring sddl =
            L"D:(D;;0x2;;;" + sid + L")" +
            KeyAccessText(L"Software\\TALVERIN").substr(KeyAccessText(L"Software\\TALVERIN").find(L"D:") + 2);
        tlvr::SecurityFromText security;
        ASSERT_TRUE(tlvr::MakeSecurity(tlvr::U16(sddl.c_str()), security)) << Narrow(sddl);
        ASSERT_EQ(::RegSetKeySecurity(settings.get(), DACL_SECURITY_INFORMATION, security.descriptor.get()),
                  ERROR_SUCCESS);
    }
    tlvr::UniqueKey denied;
    ASSERT_NE(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\TALVERIN", 0, KEY_SET_VALUE, denied.put()), ERROR_SUCCESS)
        << "the deny entry does not hold";
    Listener listener;
    StartAgent();
    EXPECT_TRUE(WaitFor([&] { return Received() == 2; }, 30000));
    EXPECT_TRUE(StoredJobs(UserJobKey()).empty()) << "its own job's value goes";
    EXPECT_TRUE(ValueExists(HKEY_LOCAL_MACHINE, L"Software\\TALVERIN", CurrentUserName())) << "the old place's stays";
    EXPECT_TRUE(
        WaitForLogEntry(L"Job value \"" + CurrentUserName() +
                        L"\" in HKLM\\Software\\TALVERIN could not be removed (error 5); its job is claimed and "
                        L"will not be carried twice."));
    // Woken again (a store elsewhere), the agent does not carry it a second time.
    ASSERT_EQ(Produce(L"--to shared"), 0u);
    EXPECT_TRUE(WaitFor([&] { return Received() == 3; }, 30000));
    ASSERT_TRUE(listener.Settle());
    EXPECT_EQ(Received(), 3u);
    EXPECT_TRUE(listener.Records().empty());
    // The deny entry goes with the settings key.
}

}  // namespace
