// The journal of finished runs, History/runs.jsonl: one run per line, only
// ever appended to and synced to disk; held in memory newest first.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/command_error.hpp"
#include "history/records.hpp"
#include "shell/app_handle.hpp"

namespace tamrisk::history {

using app::CmdResult;
using util::Unit;

inline constexpr std::string_view kHistoryError = "history";

struct UuidHash {
  std::size_t operator()(const Uuid& id) const noexcept;
};

// The journal in memory: runs by finishedAt descending, then id descending.
// A new run mostly lands at the front, which a deque takes without moving the
// rest.
struct Journal {
  std::deque<Run> runs;
  std::unordered_set<Uuid, UuidHash> ids;
  std::uint64_t unreadable = 0;  // lines found unreadable when loaded
};

app::CommandError history_error(std::string_view message);

// A folder made on demand with its missing parents, each new one 0700.
CmdResult<Unit> make_private_dirs(const std::filesystem::path& dir, std::string_view failure);

// The application-data folder joined with "History", created when missing.
CmdResult<std::filesystem::path> history_dir(shell::AppHandle& app);

// Loads the whole file; a missing file is an empty journal.
CmdResult<Journal> read_runs(const std::filesystem::path& path);
// Parses journal bytes (as read_runs does after reading them).
Journal parse_runs(std::string_view bytes);

// The checks a run must pass to be journaled.
CmdResult<Unit> validate_run(const Run& run);

// Inserts the run at its place, or drops it when its id is already there.
void insert_run_sorted(Journal& journal, Run run);

// Appends every run in one write (after a line feed when the file does not end
// with one) and syncs the file. The file is created 0600.
CmdResult<Unit> append_run(const std::filesystem::path& path, const std::vector<Run>& runs);

// Milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms();

}  // namespace tamrisk::history
