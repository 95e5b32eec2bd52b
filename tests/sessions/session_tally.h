// The reckoning of the sessions test: which job each producer stored for
// which user, which client received it as which user and when, and from
// that, per user, the jobs delivered once, twice, lost, refused and delivered
// to the wrong user, with their latencies. Platform-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sessions {

enum class JobKind { Shared, User };

// One producer's job.
struct Submission {
    std::string user;  // the user it printed as
    JobKind kind = JobKind::User;
    std::string jobFile;        // the path the client receives
    std::uint64_t started = 0;  // ms, when the producer was started
    bool stored = false;        // the producer ended with 0
};

// One line of the clients' record: a client received a job.
struct Receipt {
    // Who received it: in the record, the process id of the agent that
    // started the client; for the reckoning, that agent's user.
    std::string user;
    std::uint64_t tick = 0;
    std::string jobFile;
};

// One record line as the test client writes it: "<agent> <tick> <job file>".
std::string RecordLine(std::string_view agent, std::uint64_t tick, std::string_view jobFile);
// The whole lines of a record; a last line without its line feed is still
// being written and is left out. Lines that are not receipts are counted.
std::vector<Receipt> ParseReceipts(std::string_view record, std::size_t& malformed);

// The figures of one user's jobs of one kind (or of all users').
struct Row {
    std::string user;
    std::size_t sent = 0;
    std::size_t refused = 0;               // the producer did not end with 0
    std::size_t once = 0;                  // received exactly once, by a client of a user it was for
    std::size_t twice = 0;                 // received more than once
    std::size_t lost = 0;                  // stored, and no client received it
    std::size_t wrongUser = 0;             // a user's job a client of another user received
    std::size_t taken = 0;                 // receipts of this kind by this user's clients
    std::vector<std::uint64_t> latencies;  // producer start to the first receipt, ms
};

struct Tally {
    std::vector<Row> shared, user;  // one row per user, in the order given
    Row sharedTotal, userTotal;
    // Receipts of no job of this run, or by a client of no user of this run.
    std::size_t stray = 0;
};

Tally Reckon(const std::vector<std::string>& users, const std::vector<Submission>& jobs,
             const std::vector<Receipt>& receipts);
// Nothing refused, twice, lost, delivered to the wrong user or stray.
bool Clean(const Tally& tally);

// The middle value (the upper one of an even count), and the largest; 0 for none.
std::uint64_t Median(std::vector<std::uint64_t> values);
std::uint64_t Largest(const std::vector<std::uint64_t>& values);

// A table of rows and their total, one line each, under a heading line.
std::string FormatTable(std::string_view title, const std::vector<Row>& rows, const Row& total, bool wrongUserColumn);

}  // namespace sessions
