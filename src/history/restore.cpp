#include "history/restore.hpp"

#include <cstdio>
#include <unordered_set>

#include "history/sync_state.hpp"
#include "library/server.hpp"

namespace tamrisk::history {

namespace {

const Json* member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A run's share of what a pass holds: its journal line.
std::size_t approx_bytes(const Run& run) { return compact(to_json(run)).size() + 1; }

}  // namespace

CmdResult<Unit> merge_restored(shell::AppHandle& app, HistoryControl& control, const std::vector<Run>& runs) {
  auto dir = history_dir(app);
  if (!dir) return util::Err{std::move(dir).error()};
  const auto path = *dir / "runs.jsonl";
  std::lock_guard lock(control.journal_mutex);
  if (!control.journal) {
    auto loaded = read_runs(path);
    if (!loaded) return util::Err{std::move(loaded).error()};
    control.journal = std::move(loaded).value();
  }
  std::vector<Run> kept;
  std::unordered_set<Uuid, UuidHash> ids;
  for (const auto& run : runs)
    if (control.journal->ids.count(run.id) == 0 && ids.insert(run.id).second) kept.push_back(run);
  if (kept.empty()) return Unit{};
  if (auto appended = append_run(path, kept); !appended) return appended;
  for (auto& run : kept) insert_run_sorted(*control.journal, std::move(run));
  return Unit{};
}

CmdResult<Unit> restore_from_server(shell::AppHandle& app, HistoryControl& control, server::Client& client,
                                    const std::filesystem::path& sync_path, const RestoreLimits& limits) {
  const std::string origin = client.settings().base_url;
  SyncState state = read_sync_state(sync_path);
  const SyncEntry entry = sync_entry_for(state, origin);
  if (entry.restored) return Unit{};

  struct List {
    const char* name;
    const char* path;
    std::optional<Run> (*parse)(const Json&);
  };
  const List lists[] = {{"runs", "/history/runs/list", parse_server_run},
                        {"attempts", "/history/attempts/list", parse_server_attempt}};
  std::size_t first = entry.restore_list && *entry.restore_list == "attempts" ? 1 : 0;
  std::optional<std::string> cursor = entry.restore_list ? entry.restore_before : std::nullopt;

  std::vector<Run> restored;
  std::unordered_set<Uuid, UuidHash> seen;
  std::size_t held = 0;
  bool refused_page = false;
  std::optional<std::pair<std::size_t, std::string>> resume;  // list and cursor left for the next pass

  for (std::size_t l = first; l < 2 && !resume; ++l) {
    const List& list = lists[l];
    if (l != first) cursor.reset();
    for (std::size_t page = 0;; ++page) {
      if (page == limits.pages_per_list || restored.size() >= limits.runs || held >= limits.bytes) {
        // Caps reached with more to come: go on from here next time.
        if (cursor) resume.emplace(l, *cursor);
        break;
      }
      Json body{{"before", cursor ? Json(*cursor) : Json(nullptr)}, {"limit", kRestorePageSize}};
      auto answer = client.request_with_retry(server::ServerRequest{"POST", list.path, body, kRestoreAnswerLimit});
      if (!answer) return util::Err{std::move(answer).error()};
      const Json& a = answer.value();
      const Json* entries = a.is_object() ? member(a, list.name) : nullptr;
      std::size_t count = 0;
      std::size_t taken = 0;
      if (entries != nullptr && entries->is_array()) {
        count = entries->size();
        for (const auto& e : *entries) {
          auto run = list.parse(e);
          if (!run) continue;
          ++taken;
          if (!seen.insert(run->id).second) continue;
          held += approx_bytes(*run);
          restored.push_back(std::move(*run));
        }
      }
      if (count > 0 && taken == 0) {
        refused_page = true;
        std::fprintf(stderr, "History restore: a page of %s held no readable entry\n", list.name);
      }
      const Json* next = a.is_object() ? member(a, "next") : nullptr;
      cursor = next != nullptr && next->is_string() ? std::optional(next->get<std::string>()) : std::nullopt;
      if (!cursor || count == 0) break;
    }
  }

  if (auto merged = merge_restored(app, control, restored); !merged) return merged;
  SyncState fresh = read_sync_state(sync_path);
  SyncEntry& record = sync_entry_for(fresh, origin);
  if (resume) {
    record.restore_list = lists[resume->first].name;
    record.restore_before = resume->second;
  } else {
    record.restore_list.reset();
    record.restore_before.reset();
    record.restored = !refused_page;
  }
  return save_sync_state(sync_path, fresh);
}

}  // namespace tamrisk::history
