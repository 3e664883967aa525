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

struct RestoreLimits {
  std::size_t pages_per_list = kRestorePagesPerList;
  // Restored runs held in memory (as journal lines) before they are merged;
  // the restore then goes on with the next page.
  std::size_t bytes = 32u << 20;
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

// Appends, in one write, the runs whose ids the journal does not hold (all of
// several with one id; the journal keeps the first).
CmdResult<Unit> merge_restored(shell::AppHandle& app, HistoryControl& control, const std::vector<Run>& runs);

// The restore step of a pass; does nothing once the server's entry in
// `sync_path` is marked restored. Each list is paged to its end or its page
// cap, what was read is merged and the entry is marked restored.
CmdResult<Unit> restore_from_server(shell::AppHandle& app, HistoryControl& control, server::Client& client,
                                    const std::filesystem::path& sync_path, const RestoreLimits& limits = {});

}  // namespace tamrisk::history
