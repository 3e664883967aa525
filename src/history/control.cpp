#include "history/control.hpp"

#include "platform/crypto.hpp"
#include "util/text.hpp"

namespace tamrisk::history {

void Wakeup::notify() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  cv_.notify_one();
}

bool Wakeup::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, timeout, [&] { return pending_; })) return false;
  pending_ = false;
  return true;
}

std::string udid_hash(std::string_view udid) { return platform::sha256_hex(util::ascii_lower(udid)); }

CmdResult<Unit> HistoryControl::record_run(shell::AppHandle& app, Run run) {
  auto dir = history_dir(app);
  if (!dir) return util::Err{std::move(dir).error()};
  const auto path = *dir / "runs.jsonl";
  std::lock_guard lock(journal_mutex);
  if (auto loaded = load_journal(path); !loaded) return loaded;
  if (journal->ids.count(run.id) != 0) return Unit{};
  JournalStamp::Range written;
  auto appended = append_run(path, {run}, &written);
  if (!appended) return appended;
  insert_run_sorted(*journal, std::move(run));
  note_appended(*journal, path, written);
  return Unit{};
}

CmdResult<Unit> HistoryControl::load_journal(const std::filesystem::path& path) {
  // The file is ours alone, but a user or another program may still change
  // it: then what was read of it no longer holds.
  if (journal && journal_current(*journal, path)) return Unit{};
  journal.reset();
  auto loaded = read_runs(path);
  if (!loaded) return util::Err{std::move(loaded).error()};
  journal = std::move(loaded).value();
  return Unit{};
}

void HistoryControl::note_item_status(shell::AppHandle& app, std::string_view bundle_id, std::string_view status,
                                      std::optional<std::string_view> udid) {
  const std::optional<std::string> phone = udid ? std::optional(udid_hash(*udid)) : std::nullopt;
  bool changed = false;
  {
    std::lock_guard lock(attempts_mutex);
    for (auto& [id, live] : attempts) {
      // The caller that knows its phone changes only that phone's attempts.
      if (phone && live.udid_hash != *phone) continue;
      for (auto& item : live.items) {
        if (item.bundle_id != bundle_id) continue;
        if (item.status != "pending" && item.status != "downloading" && item.status != "installing") continue;
        item.status = std::string(status);
        live.admitted = true;
        ++live.rev;
        write_live(app, live);
        changed = true;
        break;
      }
    }
  }
  if (changed) wakeup.notify();
}

}  // namespace tamrisk::history
