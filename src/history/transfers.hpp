// Transfers: every run and every admitted attempt in progress made for one
// target iPhone on one local calendar day, and the summary of each that the
// history page shows. Pure computation over records already in memory; the
// caller holds the journal lock while the journal's runs are referenced.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "history/journal.hpp"
#include "history/live.hpp"
#include "history/records.hpp"

namespace tamrisk::history {

// Transfer numbers the server gave to runs.
using NumberMap = std::map<Uuid, std::uint64_t>;

// One run as the views show it: a journal run, or one made of an attempt in
// progress (running).
struct RunView {
  const Run* run = nullptr;
  bool running = false;
};

// A run of a group: an entry of the journal's index, or (running) one of the
// runs made of attempts in progress.
struct RunRef {
  std::uint32_t at = 0;
  bool running = false;
};

// A transfer's key, its day, "|" and its phone key, made into one text only
// when asked: a journal holds about as many transfers as runs.
struct GroupKey {
  std::string_view day;  // YYYY-MM-DD, local
  std::string_view phone;

  std::string str() const;
  operator std::string() const { return str(); }
  bool operator==(std::string_view text) const;
};

struct TransferGroup {
  GroupKey key;                  // day "|" phone key
  std::span<const RunRef> runs;  // startedAt ascending, then id ascending
  std::uint64_t started_at = 0;  // of its first run
};

// The groups of one call over a journal, and the runs made of attempts that
// they point into with the index of their facts. The groups point into it
// and into the journal, so it moves but is never copied.
struct Grouping {
  const Journal* journal = nullptr;
  std::deque<Run> live_runs;
  RunIndex live;
  util::BigVector<TransferGroup> groups;  // newest first
  std::vector<util::BigVector<RunRef>> refs;  // the groups' runs
  std::vector<TextTable> days;            // the groups' day texts

  Grouping() = default;
  Grouping(Grouping&&) = default;
  Grouping& operator=(Grouping&&) = default;
  Grouping(const Grouping&) = delete;
  Grouping& operator=(const Grouping&) = delete;

  const RunIndex& index_of(RunRef r) const { return r.running ? live : *journal; }
  const IndexEntry& entry(RunRef r) const { return index_of(r).runs[r.at]; }
};

// The whole runs of one group, loaded for a summary or the details.
struct GroupRuns {
  std::deque<Run> runs;
  std::vector<RunView> views;  // in the group's order
};
GroupRuns load_group(const Grouping& grouping, const TransferGroup& group);

// The outcome of one application within a transfer.
struct AppEntry {
  std::string_view bundle_id;
  std::string_view status;  // "installed", "skipped", "failed", "cancelled", "pending", "installing", "none"
  std::uint64_t attempt = 0;  // index of the run that decided it
  const Item* item = nullptr;  // the application's latest item
};

struct StatusCounts {
  std::uint64_t all = 0, installed = 0, skipped = 0, failed = 0, cancelled = 0, pending = 0, installing = 0,
                none = 0;
};

struct OriginCounts {
  std::uint64_t src = 0, stub = 0, lib = 0;
};

struct PreviewItem {
  std::string bundle_id;
  std::string name;
  std::optional<std::string> icon;
  std::string_view status;  // "failed", "done" or "pending"
};

// What the list search looks at: the summary's number, phones, and two
// fields never sent.
struct SearchFacts {
  std::optional<std::uint64_t> number;
  DeviceRef target;
  std::optional<DeviceRef> source;
  std::string search_text;  // lower-cased words the list search matches against
  std::vector<std::string> fingerprints;  // account fingerprints of the transfer's items
};

struct TransferSummary : SearchFacts {
  std::string key;
  std::string day;
  std::uint64_t started_at = 0;
  std::optional<std::uint64_t> finished_at;
  std::string_view state;  // "live", "ok", "stopped", "warn", "bad", "none"
  bool problem = false;
  std::uint64_t attempts = 0;
  std::optional<std::string> blocked_stage;
  std::optional<std::string> blocked_reason;
  std::optional<std::string> stop_code;
  OriginCounts from;
  std::optional<Account> login;
  StatusCounts counts;
  std::optional<std::string> current;
  std::vector<PreviewItem> preview;
};

// The local day (YYYY-MM-DD) of a time in milliseconds, tzOffset being the
// minutes to add to local time to obtain UTC.
std::string local_day(std::uint64_t at_ms, std::int32_t tz_offset);

// A "blocked" run ended before its attempt was admitted.
bool is_blocked(const Run& run);

// The run an attempt in progress shows as; `now` is the current time in ms.
Run live_run(const Live& live, std::uint64_t now);

// Groups the journal's runs (by their index entries) and the admitted
// attempts into transfers, newest first. A journal run whose id an attempt
// holds is left out: the attempt stands for it.
Grouping select_runs(const Journal& journal, const std::vector<Live>& attempts, std::int32_t tz_offset,
                     std::uint64_t now);

// The applications of one transfer in first-seen order.
std::vector<AppEntry> status_counts(const std::vector<RunView>& runs);

// The search facts of one transfer, without the rest of its summary: from its
// whole runs, or from the index alone.
SearchFacts search_facts(const std::vector<RunView>& runs, const NumberMap& numbers);
// The latter needs the journal's words lower-cased (RunIndex::lower_words).
// The index keeps fingerprints as hashes: the facts hold the transfer's
// fingerprints only when one of them may be `wanted` (its runs are then read
// to tell), and none otherwise.
SearchFacts search_facts(const Grouping& grouping, const TransferGroup& group, const NumberMap& numbers,
                         std::optional<std::string_view> wanted = std::nullopt);

// The summary of one transfer.
TransferSummary aggregate_days(std::string_view key, std::string_view day, const std::vector<RunView>& runs,
                               const NumberMap& numbers);

}  // namespace tamrisk::history
