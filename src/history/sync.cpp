#include "history/sync.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "history/computer.hpp"
#include "history/payloads.hpp"
#include "history/recovery.hpp"
#include "history/sync_state.hpp"
#include "platform/fd.hpp"
#include "platform/runtime.hpp"
#include "server/client.hpp"
#include "util/atomic_file.hpp"

namespace tamrisk::history {
namespace fs = std::filesystem;

namespace {

// Up to `n` bytes of the journal from `offset` (fewer at its end); a journal
// that cannot be read, or anything but a regular file in its place (never
// waited on), reads as empty.
std::string read_journal(const fs::path& path, std::uint64_t offset, std::uint64_t n) {
  std::error_code ec;
  const platform::UniqueFd fd(util::open_regular_file(path, ec));
  if (!fd) return {};
  std::string bytes(static_cast<std::size_t>(n), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t r = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  bytes.resize(got);
  return bytes;
}

std::uint64_t journal_size(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// The part of the journal a batch is looked for in: it only grows when one
// line is longer than it.
constexpr std::uint64_t kUploadWindow = std::uint64_t(8) << 20;

CmdResult<Json> post(server::Client& client, std::string path, Json body) {
  return client.request_with_retry(server::ServerRequest{"POST", std::move(path), std::move(body), kUploadAnswerLimit});
}

// Sends the journal from where this server's entry left off, batch by batch,
// recording each batch once all its requests went through.
CmdResult<Unit> upload_journal(shell::AppHandle& app, HistoryControl& control, server::Client& client,
                               const fs::path& dir) {
  const fs::path journal = dir / "runs.jsonl";
  const fs::path sync_path = dir / "sync.json";
  const std::string origin = client.settings().base_url;
  while (true) {
    SyncState state = read_sync_state(sync_path);
    // The journal is read from where this server left off, a window at a
    // time, never whole: it may hold hundreds of megabytes.
    const std::uint64_t size = journal_size(journal);
    const std::string head = read_journal(journal, 0, std::min<std::uint64_t>(size, kHeadBytes));
    const SyncEntry& entry = sync_entry_for(state, origin);
    std::uint64_t start = 0;
    // A journal that is not the one sent from (replaced, shortened) goes up
    // again whole.
    if (entry.sent != 0 && entry.sent <= size && journal_head(head, entry.sent) == entry.head) start = entry.sent;
    if (start >= size) return Unit{};
    std::uint64_t window = kUploadWindow;
    std::string bytes;
    RunBatch batch;
    while (true) {
      bytes = read_journal(journal, start, std::min(window, size - start));
      batch = runs_to_send(bytes, 0);
      if (batch.next != 0 || start + bytes.size() >= size) break;
      window *= 2;
    }
    if (batch.next == 0) return Unit{};
    const std::uint64_t next = start + batch.next;
    std::vector<Run> plain, kinded;
    for (auto& run : batch.runs) (run.kind ? kinded : plain).push_back(std::move(run));
    if (!plain.empty()) {
      auto sent = post(client, "/history/runs", Json{{"runs", run_payload(plain)}});
      if (!sent) return util::Err{std::move(sent).error()};
    }
    if (!kinded.empty()) {
      auto sent = post(client, "/history/attempts", Json{{"attempts", attempt_payload(kinded)}});
      if (!sent) return util::Err{std::move(sent).error()};
      save_numbers(app, control, sent.value());
    }
    SyncState fresh = read_sync_state(sync_path);
    SyncEntry& record = sync_entry_for(fresh, origin);
    record.sent = next;
    record.head = journal_head(head, next);
    if (auto saved = save_sync_state(sync_path, fresh); !saved) return saved;
    if (next >= size) return Unit{};
  }
}

}  // namespace

RunBatch runs_to_send(std::string_view bytes, std::uint64_t start, std::size_t max_runs, std::size_t max_bytes) {
  RunBatch batch;
  std::size_t pos = static_cast<std::size_t>(std::min<std::uint64_t>(start, bytes.size()));
  std::size_t size = 0;
  while (pos < bytes.size()) {
    const std::size_t lf = bytes.find('\n', pos);
    if (lf == std::string_view::npos) break;
    const std::string_view line = bytes.substr(pos, lf - pos);
    auto run = parse_run_line(line);
    if (run && !run->restored && validate_run(*run)) {
      if (!batch.runs.empty() && (batch.runs.size() >= max_runs || size + line.size() > max_bytes)) break;
      batch.runs.push_back(std::move(*run));
      size += line.size();
    }
    pos = lf + 1;
  }
  batch.next = pos;
  return batch;
}

CmdResult<Unit> upload_live(shell::AppHandle& app, HistoryControl& control, server::Client& client) {
  const std::uint64_t now = control.now();
  std::vector<Live> chosen;
  {
    std::lock_guard lock(control.attempts_mutex);
    for (const auto& [id, live] : control.attempts) {
      if (chosen.size() >= kLivePerPass) break;
      const std::uint64_t since = now > live.sent_at ? now - live.sent_at : 0;
      if (live.admitted && live.rev > live.sent_rev && since > kLiveSpacingMs) chosen.push_back(live);
    }
  }
  if (chosen.empty()) return Unit{};
  auto sent = post(client, "/history/attempts", Json{{"attempts", live_attempt_payload(chosen)}});
  if (!sent) return util::Err{std::move(sent).error()};
  save_numbers(app, control, sent.value());
  std::lock_guard lock(control.attempts_mutex);
  for (const auto& copy : chosen) {
    const auto found = control.attempts.find(copy.id);
    if (found == control.attempts.end()) continue;
    found->second.sent_rev = copy.rev;
    found->second.sent_at = now;
  }
  return Unit{};
}

CmdResult<Unit> sync_once(shell::AppHandle& app, HistoryControl& control, const SyncTarget& target) {
  std::lock_guard pass(control.sync_lock);
  if (auto recovered = recover_interrupted(app, control); !recovered) return recovered;
  send_computer_description(target.client, control, target.system_root);
  auto dir = history_dir(app);
  if (!dir) return util::Err{std::move(dir).error()};
  if (auto up = upload_journal(app, control, target.client, *dir); !up) return up;
  if (auto live = upload_live(app, control, target.client); !live) return live;
  return restore_from_server(app, control, target.client, *dir / "sync.json", target.restore_limits);
}

void run_sync_loop(const std::function<bool()>& pass, const SyncTimers& timers) {
  std::chrono::milliseconds wait = kSyncEvery;
  while (timers.go_on()) {
    wait = pass() ? std::chrono::milliseconds(kSyncEvery)
                  : std::min<std::chrono::milliseconds>(wait * 2, kSyncMaxWait);
    const bool wakeable = wait == kSyncEvery;
    if (timers.wait(wait, wakeable)) (void)timers.wait(kSyncAfterWakeup, false);
  }
}

void HistoryControl::sync_loop(shell::AppHandle& app) {
  auto client = server::Client::process();
  const SyncTarget target{*client};
  SyncTimers timers;
  timers.wait = [this](std::chrono::milliseconds d, bool wakeable) {
    if (wakeable) return wakeup.wait_for(d);
    std::this_thread::sleep_for(d);
    return false;
  };
  run_sync_loop(
      [&] {
        try {
          return static_cast<bool>(sync_once(app, *this, target));
        } catch (const std::exception&) {
          // A defect of one pass must not end the loop; it counts as a failure.
          return false;
        }
      },
      timers);
}

namespace {
std::mutex spawner_mutex;
SyncSpawner& spawner() {
  static SyncSpawner s;
  return s;
}
}  // namespace

void set_sync_spawner(SyncSpawner s) {
  std::lock_guard lock(spawner_mutex);
  spawner() = std::move(s);
}

void start_sync(shell::AppHandle& app) {
  auto control = app.states().try_get<HistoryControl>();
  if (!control) return;
  std::function<void()> loop = [&app, control] { control->sync_loop(app); };
  SyncSpawner spawn;
  {
    std::lock_guard lock(spawner_mutex);
    spawn = spawner();
  }
  if (spawn) {
    spawn(std::move(loop));
    return;
  }
  platform::Runtime::get().spawn(std::move(loop));
}

}  // namespace tamrisk::history
