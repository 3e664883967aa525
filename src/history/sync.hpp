// Keeping the history in step with the maker's server: one background loop
// runs synchronisation passes (the journal goes up in batches, attempts in
// progress as they change), at once at start, then every 20 seconds, backing
// off after failures and woken early by changes to the history.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "history/control.hpp"
#include "history/restore.hpp"

namespace tamrisk::server {
class Client;
}

namespace tamrisk::history {

inline constexpr std::size_t kBatchRuns = 20;
inline constexpr std::size_t kBatchBytes = 400000;
inline constexpr std::size_t kLivePerPass = 20;
inline constexpr std::uint64_t kLiveSpacingMs = 9999;
inline constexpr std::size_t kUploadAnswerLimit = 64000;

struct RunBatch {
  std::vector<Run> runs;
  std::uint64_t next = 0;  // just after the last line consumed
};

// The next batch of journal lines after `start`: at most `max_runs` runs and
// `max_bytes` bytes of lines (the first run whatever its size). Lines that do
// not read as a valid run, and restored runs, are consumed without being
// sent; a last line without its line feed is never consumed.
RunBatch runs_to_send(std::string_view bytes, std::uint64_t start, std::size_t max_runs = kBatchRuns,
                      std::size_t max_bytes = kBatchBytes);

// Where a pass talks to and reads from.
struct SyncTarget {
  server::Client& client;
  std::filesystem::path system_root = "/";  // for the computer description
  RestoreLimits restore_limits = {};
};

// One synchronisation pass, under `sync_lock`.
CmdResult<Unit> sync_once(shell::AppHandle& app, HistoryControl& control, const SyncTarget& target);

// Uploads up to 20 admitted attempts in progress that changed since their
// last upload, which is more than 9,999 ms old.
CmdResult<Unit> upload_live(shell::AppHandle& app, HistoryControl& control, server::Client& client);

// The loop's timing: `wait` waits up to its duration and, when `wakeable`,
// answers true as soon as a wake-up was taken; `go_on`, asked before each pass,
// ends the loop (tests).
struct SyncTimers {
  std::function<bool(std::chrono::milliseconds, bool wakeable)> wait;
  std::function<bool()> go_on = [] { return true; };
};

inline constexpr std::chrono::seconds kSyncEvery{20};
inline constexpr std::chrono::seconds kSyncMaxWait{600};
inline constexpr std::chrono::seconds kSyncAfterWakeup{10};

// Runs `pass` at once and then after each wait: 20 s after a success, twice
// the last wait (at most 600 s) after a failure; only the 20 s wait can be
// cut short by a wake-up, which is followed by 10 s more.
void run_sync_loop(const std::function<bool()>& pass, const SyncTimers& timers);

// Starts the loop of the registered HistoryControl on the task pool, against
// the process's server client. Returns at once.
void start_sync(shell::AppHandle& app);

// How start_sync runs the loop; tests that run the setup hook put their own in
// place (null: the task pool).
using SyncSpawner = std::function<void(std::function<void()>)>;
void set_sync_spawner(SyncSpawner spawner);

}  // namespace tamrisk::history
