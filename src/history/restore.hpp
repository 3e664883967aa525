// Bringing the history back from the maker's server: once per server, its
// lists of finished runs and recorded attempts are paged through and every
// run the journal does not know is appended to it, marked as restored.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "history/control.hpp"
#include "util/json.hpp"

namespace tamrisk::server {
class Client;
}

namespace tamrisk::history {

inline constexpr std::size_t kRestorePageSize = 20;
inline constexpr std::size_t kRestorePagesPerList = 250;
inline constexpr std::size_t kRestoreAnswerLimit = 4000000;

// What one pass reads at most before it merges and goes on at the next pass.
struct RestoreLimits {
  std::size_t pages_per_list = kRestorePagesPerList;
  std::size_t runs = 5000;
  std::size_t bytes = 32u << 20;  // of runs as journal lines
};

// One item of a run-list entry, or nothing when "bundle_id", "name" or
// "status" is not a text.
std::optional<Item> parse_server_run_items(const Json& item);
// One item of an attempt-list entry, the same way.
std::optional<Item> parse_server_items(const Json& item);
// One element of "/history/runs/list" as a restored run, or nothing.
std::optional<Run> parse_server_run(const Json& entry);
// One element of "/history/attempts/list" as a restored run, or nothing.
std::optional<Run> parse_server_attempt(const Json& entry);

// Appends, in one write, the runs whose ids the journal does not hold (of
// several with one id, the first).
CmdResult<Unit> merge_restored(shell::AppHandle& app, HistoryControl& control, const std::vector<Run>& runs);

// The restore step of a pass; does nothing once the server's entry in
// `sync_path` is marked restored. A pass that reaches its caps before the
// lists end merges what it read and leaves the cursor for the next pass.
CmdResult<Unit> restore_from_server(shell::AppHandle& app, HistoryControl& control, server::Client& client,
                                    const std::filesystem::path& sync_path, const RestoreLimits& limits = {});

}  // namespace tamrisk::history
