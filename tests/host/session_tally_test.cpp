// The sessions test's reckoning: each fault a burst can show is counted
// where it belongs and makes the run unclean, and the record is read as the
// clients write it.
#include "session_tally.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sessions::JobKind;
using sessions::Receipt;
using sessions::Submission;

// Rows of tally.shared and tally.user follow this order: row 0 is ann and row 1 is bob.
const std::vector<std::string> kUsers = {"ann", "bob"};

// Two users, each printing one shared job and one of their own, started at 100 ms.
std::vector<Submission> Burst() {
    // Each submission names its user, its kind, its job file, the tick its producer started and
    // whether the producer stored the job; a false flag is what counts as refused.
    return {{"ann", JobKind::Shared, "C:\\s\\ann\\shared\\0\\job_1.ini", 100, true},
            {"ann", JobKind::User, "C:\\s\\ann\\user\\0\\job_1.ini", 100, true},
            {"bob", JobKind::Shared, "C:\\s\\bob\\shared\\0\\job_1.ini", 100, true},
            {"bob", JobKind::User, "C:\\s\\bob\\user\\0\\job_1.ini", 100, true}};
}

// Every job received once, by a client of its own user (shared jobs: by bob's).
std::vector<Receipt> Delivered() {
    // Each receipt names the user whose client received the job, the tick it arrived and the job
    // file; latencies here are 300, 200, 800 and 100.
    return {{"bob", 400, "C:\\s\\ann\\shared\\0\\job_1.ini"},
            {"ann", 300, "C:\\s\\ann\\user\\0\\job_1.ini"},
            {"bob", 900, "C:\\s\\bob\\shared\\0\\job_1.ini"},
            {"bob", 200, "C:\\s\\bob\\user\\0\\job_1.ini"}};
}

TEST(SessionTally, EveryJobOnceIsClean) {
    const sessions::Tally tally = sessions::Reckon(kUsers, Burst(), Delivered());
    EXPECT_TRUE(sessions::Clean(tally));
    EXPECT_EQ(tally.sharedTotal.once, 2u);
    EXPECT_EQ(tally.userTotal.once, 2u);
    // bob's clients took both shared jobs; latencies run from each producer's start.
    EXPECT_EQ(tally.shared[0].taken, 0u);
    EXPECT_EQ(tally.shared[1].taken, 2u);
    // ann's shared job took 400 - 100 = 300 and sits in ann's row although bob's client took it:
    // latency belongs to the submitter, and taken belongs to the receiver.
    EXPECT_EQ(tally.shared[0].latencies, std::vector<std::uint64_t>{300});
    // Of the two shared latencies, 300 and 800, the median given is the upper one, not their mean.
    EXPECT_EQ(sessions::Median(tally.sharedTotal.latencies), 800u);
    // User latencies are 200 for ann and 100 for bob.
    EXPECT_EQ(sessions::Largest(tally.userTotal.latencies), 200u);
}

// Each fault planted into the clean burst, and the one figure it must move.
TEST(SessionTally, EachFaultIsCountedForItsUserAndKind) {
    struct Case {
        const char* fault;
        void (*plant)(std::vector<Submission>&, std::vector<Receipt>&);
        JobKind kind;
        size_t row;
        // A pointer to the Row counter the fault must raise to 1 in its row while the other row
        // stays at 0.
        size_t sessions::Row::*figure;
    };
    const Case cases[] = {
        {"a shared job received twice",
         [](std::vector<Submission>&, std::vector<Receipt>& r) {
             // bob's shared job arrives a second time, now at ann's client; a shared job may go to
             // any user, so only twice moves, in bob's row.
             r.push_back({"ann", 950, r[2].jobFile});
         },
         JobKind::Shared, 1, &sessions::Row::twice},
        {"a user job received by nobody",
         [](std::vector<Submission>&, std::vector<Receipt>& r) { r.erase(r.begin() + 1); }, JobKind::User, 0,
         &sessions::Row::lost},
        {"a producer that failed",
         [](std::vector<Submission>& s, std::vector<Receipt>& r) {
             // bob's producer fails, so its job is refused and its receipt, the last one, is
             // removed too.
             s[3].stored = false;
             r.pop_back();
         },
         JobKind::User, 1, &sessions::Row::refused},
        {"ann's job received by bob's client",
         [](std::vector<Submission>&, std::vector<Receipt>& r) { r[1].user = "bob"; }, JobKind::User, 0,
         &sessions::Row::wrongUser},
        {"ann's job received by both users' clients",
         [](std::vector<Submission>&, std::vector<Receipt>& r) {
             // ann's user job also reaches bob's client, so it counts as wrong user and not as
             // received once.
             r.push_back({"bob", 310, r[1].jobFile});
         },
         JobKind::User, 0, &sessions::Row::wrongUser},
    };
    for (const Case& c : cases) {
        std::vector<Submission> jobs = Burst();
        std::vector<Receipt> receipts = Delivered();
        c.plant(jobs, receipts);
        const sessions::Tally tally = sessions::Reckon(kUsers, jobs, receipts);
        const std::vector<sessions::Row>& rows = c.kind == JobKind::Shared ? tally.shared : tally.user;
        EXPECT_EQ(rows[c.row].*c.figure, 1u) << c.fault;
        EXPECT_EQ(rows[1 - c.row].*c.figure, 0u) << c.fault;
        EXPECT_EQ(rows[c.row].once, 0u) << c.fault;
        EXPECT_FALSE(sessions::Clean(tally)) << c.fault;
    }
}

// An unknown job file and a user outside kUsers each give one stray receipt.
TEST(SessionTally, ReceiptsOfNoJobOrNoUserOfTheRunAreStray) {
    std::vector<Receipt> receipts = Delivered();
    receipts.push_back({"ann", 500, "C:\\elsewhere\\job_1.ini"});
    receipts.push_back({"carol", 500, "C:\\s\\bob\\user\\0\\job_1.ini"});
    const sessions::Tally tally = sessions::Reckon(kUsers, Burst(), receipts);
    EXPECT_EQ(tally.stray, 2u);
    EXPECT_FALSE(sessions::Clean(tally));
}

// ParseReceipts keeps the rest of a line after user and tick as the job file, blanks included. A
// line whose tick is not a number is malformed. A final line without its newline is neither read
// nor counted.
TEST(SessionTally, RecordLinesReadBackWhole) {
    const std::string record = sessions::RecordLine("ann", 12345, "C:\\a folder\\job_1.ini") + "not a receipt\n" +
                               "bob x C:\\b\\job_1.ini\n" + sessions::RecordLine("bob", 7, "C:\\b\\job_2.ini") +
                               "ann 99 C:\\being\\writ";
    size_t malformed = 0;
    const std::vector<Receipt> receipts = sessions::ParseReceipts(record, malformed);
    ASSERT_EQ(receipts.size(), 2u);
    EXPECT_EQ(receipts[0].user, "ann");
    EXPECT_EQ(receipts[0].tick, 12345u);
    EXPECT_EQ(receipts[0].jobFile, "C:\\a folder\\job_1.ini");
    EXPECT_EQ(receipts[1].jobFile, "C:\\b\\job_2.ini");
    EXPECT_EQ(malformed, 2u);
}

}  // namespace
