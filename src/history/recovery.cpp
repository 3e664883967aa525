/*
 * Turns each live file left on disk into a stopped run. The file is read and parsed, its
 * unfinished items are closed, its end is taken from the latest time it holds, and the run is
 * handed to the journal before the file is deleted. One pass walks the live directory, and a flag
 * in HistoryControl lets a single caller into it. Files that cannot be read or parsed are dropped,
 * and attempts registered in HistoryControl are left alone.
 */
#include "history/recovery.hpp"

#include <algorithm>

#include "history/attempt.hpp"
#include "history/record.hpp"
#include "util/atomic_file.hpp"

namespace tamrisk::history {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxLiveBytes = 16u << 20;

const fs::file_time_type kLoadedAt = fs::file_time_type::clock::now();

// The characters after the last "." of the name, which must not be its first.
bool has_json_extension(const std::string& name) {
  // Case-sensitive, and only the last extension counts: "a.json" passes, "a.json.tmp" and ".json"
  // do not.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.compare(dot + 1, std::string::npos, "json") == 0;
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// The latest time the attempt itself recorded, not the time of recovery: a start at 100, a last
// step at 250 and a stop at 240 give 250. Without steps or a stop time it is the start, so a run
// never ends before it began.
std::uint64_t end_time(const Live& live) {
  std::uint64_t end = live.started_at;
  for (const auto& item : live.items)
    for (const auto& step : item.steps) end = std::max(end, step.at);
  if (live.stop && live.stop->at) end = std::max(end, *live.stop->at);
  return end;
}

}  // namespace

fs::file_time_type process_start() { return kLoadedAt; }

std::vector<Item> close_interrupted_items(std::vector<Item> items) {
  for (auto& item : items) {
    if (item.status == "pending" || item.status == "downloading") {
      item.status = "cancelled";
    } else if (item.status == "installing") {
      item.status = "failed";
      item.error_code = "not_confirmed";
    }
  }
  return items;
}

CmdResult<Unit> recover_interrupted(shell::AppHandle& app, HistoryControl& control, fs::file_time_type started) {
  // Raised before any work and not lowered on an error, so a later call returns success without
  // another pass.
  if (control.recovery_done.exchange(true)) return Unit{};
  auto dir = live_dir(app);
  if (!dir) return util::Err{std::move(dir).error()};
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return util::Err{history_error("Не удалось прочитать историю.")};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    if (!has_json_extension(path.filename().string())) {
      std::error_code time_ec;
      // When the write time cannot be read, the file stays.
      const auto written = fs::last_write_time(path, time_ec);
      if (!time_ec && written < started) remove_quietly(path);
      continue;
    }
    std::string bytes;
    if (util::read_file(path, bytes, kMaxLiveBytes)) {
      remove_quietly(path);
      continue;
    }
    auto live = parse_live(bytes);
    if (!live) {
      remove_quietly(path);
      continue;
    }
    {
      std::lock_guard lock(control.attempts_mutex);
      if (control.attempts.count(live->id) != 0) continue;  // this process's own attempt
    }
    const std::uint64_t end = end_time(*live);
    Run base;
    base.id = live->id;
    base.started_at = live->started_at;
    base.finished_at = end;
    base.outcome = "stopped";
    base.device.model = live->target.model;
    base.placeholders = live->placeholders;
    base.items = close_interrupted_items(live->items);
    Live copy = *live;
    // A stop already recorded is kept. Otherwise the phase comes from live->items, which still
    // hold their statuses from before closing, because close_interrupted_items changed a copy.
    if (!copy.stop) copy.stop = Stop{"app_closed", std::nullopt, stage_of_status(live->items), end};
    Run run = build_run_record(std::move(base), copy, end);
    if (validate_run(run)) {
      // Already journaled (its file outlived the record): nothing is written twice.
      if (auto recorded = control.record_run(app, std::move(run)); !recorded) return recorded;
    }
    // Reached only once the run is recorded or has failed validate_run; an error from record_run
    // returns earlier and leaves the file on disk.
    remove_quietly(path);
  }
  return Unit{};
}

}  // namespace tamrisk::history
