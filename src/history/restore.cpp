#include "history/restore.hpp"

#include "history/sync_state.hpp"
#include "server/client.hpp"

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
  // Compared with the file as it now stands, not as it was first read.
  if (auto loaded = control.load_journal(path); !loaded) return loaded;
  // Runs of the list that share an id are all written; the journal keeps the
  // first of them.
  std::vector<Run> kept;
  for (const auto& run : runs)
    if (control.journal->ids.count(run.id) == 0) kept.push_back(run);
  if (kept.empty()) return Unit{};
  JournalStamp::Range written;
  if (auto appended = append_run(path, kept, &written); !appended) return appended;
  for (auto& run : kept) insert_run_sorted(*control.journal, std::move(run));
  note_appended(*control.journal, path, written);
  return Unit{};
}

CmdResult<Unit> restore_from_server(shell::AppHandle& app, HistoryControl& control, server::Client& client,
                                    const std::filesystem::path& sync_path, const RestoreLimits& limits) {
  const std::string origin = client.settings().base_url;
  SyncState state = read_sync_state(sync_path);
  if (sync_entry_for(state, origin).restored) return Unit{};

  struct List {
    const char* name;
    const char* path;
    std::optional<Run> (*parse)(const Json&);
  };
  const List lists[] = {{"runs", "/history/runs/list", parse_server_run},
                        {"attempts", "/history/attempts/list", parse_server_attempt}};

  std::vector<Run> restored;
  std::size_t held = 0;
  for (const List& list : lists) {
    std::optional<std::string> cursor;
    for (std::size_t page = 0; page < limits.pages_per_list; ++page) {
      Json body{{"before", cursor ? Json(*cursor) : Json(nullptr)}, {"limit", kRestorePageSize}};
      // Read with repeated keys marked: a stop or a step that gives a key
      // twice is refused, not taken with its last value.
      auto answer = client.request_with_retry(
          server::ServerRequest{"POST", list.path, body, kRestoreAnswerLimit, /*mark_repeated_keys=*/true});
      if (!answer) return util::Err{std::move(answer).error()};
      const Json& a = answer.value();
      const Json* entries = a.is_object() ? member(a, list.name) : nullptr;
      std::size_t count = 0;
      if (entries != nullptr && entries->is_array()) {
        count = entries->size();
        // Entries that do not read are skipped without a trace; the page
        // still counts for the paging.
        for (const auto& e : *entries)
          if (auto run = list.parse(e)) {
            held += approx_bytes(*run);
            restored.push_back(std::move(*run));
          }
      }
      // A server may send far more than a history holds; what is read goes
      // to the journal in slices rather than all at once in memory.
      if (held >= limits.bytes) {
        if (auto merged = merge_restored(app, control, restored); !merged) return merged;
        restored.clear();
        held = 0;
      }
      const Json* next = a.is_object() ? member(a, "next") : nullptr;
      cursor = next != nullptr && next->is_string() ? std::optional(next->get<std::string>()) : std::nullopt;
      if (!cursor || count == 0) break;
    }
  }

  if (auto merged = merge_restored(app, control, restored); !merged) return merged;
  SyncState fresh = read_sync_state(sync_path);
  sync_entry_for(fresh, origin).restored = true;
  return save_sync_state(sync_path, fresh);
}

}  // namespace tamrisk::history
