/*
 * Turns the clients' record text into receipts and reckons them against the submitted jobs. The
 * result is a row per user for shared jobs and another for users' own jobs, plus a total row of
 * each kind. ParseReceipts keeps only whole lines. Reckon matches receipts to jobs by job file,
 * counts each job's outcome in its sender's row, and credits each receipt to the receiver's row.
 * Clean judges the two totals and the stray count, and FormatTable prints the rows through
 * RowLine.
 */
#include "session_tally.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <set>

namespace sessions {
namespace {

// Accepts 1 to 19 decimal digits only; even 19 nines stays below 2^64, so the accumulation cannot
// wrap.
bool ParseTick(std::string_view text, std::uint64_t& tick) {
    if (text.empty() || text.size() > 19) return false;
    tick = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        tick = tick * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
}

// Shared jobs have no wrong user, so that column shows "-" unless asked for. The fixed widths
// match the heading in FormatTable.
std::string RowLine(const Row& row, bool wrongUserColumn) {
    char wrong[16] = "-";
    if (wrongUserColumn) std::snprintf(wrong, sizeof wrong, "%zu", row.wrongUser);
    char line[256];
    std::snprintf(line, sizeof line, "%-12s %5zu %7zu %5zu %5zu %5zu %10s %5zu %9llu %9llu\n", row.user.c_str(),
                  row.sent, row.refused, row.once, row.twice, row.lost, wrong, row.taken,
                  static_cast<unsigned long long>(Median(row.latencies)),
                  static_cast<unsigned long long>(Largest(row.latencies)));
    return line;
}

// Latencies are concatenated so the total's median is taken over every job, not over the rows'
// medians.
void Add(Row& total, const Row& row) {
    total.sent += row.sent;
    total.refused += row.refused;
    total.once += row.once;
    total.twice += row.twice;
    total.lost += row.lost;
    total.wrongUser += row.wrongUser;
    total.taken += row.taken;
    total.latencies.insert(total.latencies.end(), row.latencies.begin(), row.latencies.end());
}

}  // namespace

std::string RecordLine(std::string_view agent, std::uint64_t tick, std::string_view jobFile) {
    return std::string(agent) + " " + std::to_string(tick) + " " + std::string(jobFile) + "\n";
}

std::vector<Receipt> ParseReceipts(std::string_view record, std::size_t& malformed) {
    std::vector<Receipt> receipts;
    malformed = 0;
    std::size_t start = 0;
    // A trailing part without a line feed is never found, so it is neither parsed nor counted as
    // malformed.
    for (std::size_t end; (end = record.find('\n', start)) != std::string_view::npos; start = end + 1) {
        std::string_view line = record.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const std::size_t first = line.find(' ');
        const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        Receipt receipt;
        // Empty lines, lines with fewer than two spaces, an empty agent, nothing after the second
        // space, or a non-digit tick are counted as malformed. For "1234 5000 C:\a b\job_1.ini",
        // first is 4 and second is 9. The tick is 5000, and the job file is the rest, spaces
        // included.
        if (second == std::string_view::npos || first == 0 || second + 1 >= line.size() ||
            !ParseTick(line.substr(first + 1, second - first - 1), receipt.tick)) {
            ++malformed;
            continue;
        }
        receipt.user = std::string(line.substr(0, first));
        receipt.jobFile = std::string(line.substr(second + 1));
        receipts.push_back(std::move(receipt));
    }
    return receipts;
}

Tally Reckon(const std::vector<std::string>& users, const std::vector<Submission>& jobs,
             const std::vector<Receipt>& receipts) {
    Tally tally;
    // With a duplicate user, emplace keeps the first index; the later duplicate's rows are still
    // pushed but stay empty.
    std::map<std::string, std::size_t> rowOf;
    for (const std::string& user : users) {
        rowOf.emplace(user, tally.shared.size());
        Row row;
        row.user = user;
        tally.shared.push_back(row);
        tally.user.push_back(row);
    }
    auto rowsOf = [&](JobKind kind) -> std::vector<Row>& {
        return kind == JobKind::Shared ? tally.shared : tally.user;
    };

    std::map<std::string, std::vector<const Receipt*>> byJob;
    for (const Receipt& receipt : receipts) byJob[receipt.jobFile].push_back(&receipt);
    std::set<std::string> known;

    for (const Submission& job : jobs) {
        const auto row = rowOf.find(job.user);
        // Jobs of users not given are skipped and their files stay unknown, so receipts of them
        // count as stray.
        if (row == rowOf.end()) continue;
        known.insert(job.jobFile);
        Row& figures = rowsOf(job.kind)[row->second];
        ++figures.sent;
        const auto found = byJob.find(job.jobFile);
        const std::vector<const Receipt*> none;
        const std::vector<const Receipt*>& got = found == byJob.end() ? none : found->second;
        std::uint64_t first = UINT64_MAX;
        bool wrong = false;
        // The taker is credited in the rows of the job's kind, under the receiving user and not
        // the sender.
        for (const Receipt* receipt : got) {
            first = std::min(first, receipt->tick);
            wrong = wrong || (job.kind == JobKind::User && receipt->user != job.user);
            const auto taker = rowOf.find(receipt->user);
            if (taker != rowOf.end()) ++rowsOf(job.kind)[taker->second].taken;
        }
        // Refused and lost exclude each other, but twice and wrong user are counted independently.
        // A stored job with two receipts counts as twice, never as once.
        if (!job.stored) ++figures.refused;
        else if (got.empty()) ++figures.lost;
        if (got.size() > 1) ++figures.twice;
        if (wrong) ++figures.wrongUser;
        if (job.stored && got.size() == 1 && !wrong) ++figures.once;
        // The latency runs from the producer's start to the earliest receipt and is clamped to 0
        // if that receipt's tick is earlier. A refused job that was received still gets a latency.
        if (!got.empty()) figures.latencies.push_back(first > job.started ? first - job.started : 0);
    }
    // Each receipt adds at most 1, even when its job and its user are both unknown.
    for (const Receipt& receipt : receipts) tally.stray += !known.count(receipt.jobFile) || !rowOf.count(receipt.user);

    tally.sharedTotal.user = tally.userTotal.user = "all";
    for (const Row& row : tally.shared) Add(tally.sharedTotal, row);
    for (const Row& row : tally.user) Add(tally.userTotal, row);
    return tally;
}

// Only the failure counts matter; once, sent and taken do not affect the verdict.
bool Clean(const Tally& tally) {
    for (const Row* total : {&tally.sharedTotal, &tally.userTotal})
        if (total->refused || total->twice || total->lost || total->wrongUser) return false;
    return tally.stray == 0;
}

// Takes a copy, so nth_element reorders only that copy. With 4 values, index 2 is chosen, which is
// the upper middle.
std::uint64_t Median(std::vector<std::uint64_t> values) {
    if (values.empty()) return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

std::uint64_t Largest(const std::vector<std::uint64_t>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// The total row comes last, under the user "all" set by Reckon.
std::string FormatTable(std::string_view title, const std::vector<Row>& rows, const Row& total, bool wrongUserColumn) {
    std::string out = std::string(title) + "\n";
    char head[256];
    std::snprintf(head, sizeof head, "%-12s %5s %7s %5s %5s %5s %10s %5s %9s %9s\n", "user", "sent", "refused", "once",
                  "twice", "lost", "wrong user", "taken", "median ms", "max ms");
    out += head;
    for (const Row& row : rows) out += RowLine(row, wrongUserColumn);
    out += RowLine(total, wrongUserColumn);
    return out;
}

}  // namespace sessions
