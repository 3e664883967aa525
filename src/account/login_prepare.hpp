// Sign-in preparation: before the App Store client can sign in it fetches
// files of its own ("ipatool prepare"). A background worker runs that from
// start-up, retries failed runs after 5, 15 and 30 seconds and then once a
// minute, and keeps a status the front end polls. Runs are exclusive between
// instances of the application through a lock file in the client's data
// folder.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_error.hpp"
#include "core/dispatcher.hpp"
#include "platform/fd.hpp"
#include "platform/process.hpp"
#include "update/control.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tamrisk::login_prepare {

struct PrepareStatus {
  std::string state = "running";  // "running", "waiting", "failed", "ready"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint32_t attempt = 0;   // the scheduled retry waited for (1 to 3)
  std::uint64_t retry_in = 0;  // seconds left before it
  std::optional<std::string> reason;

  // {"state", "done", "total", "attempt", "retryIn", "reason"}.
  Json to_json() const;
  bool operator==(const PrepareStatus&) const = default;
};

// One line the client's "prepare" prints.
struct PrepareLine {
  enum class Kind { other, ready, error, progress };
  Kind kind = Kind::other;
  std::string error;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
PrepareLine parse_prepare_line(std::string_view line);

// Reads lines from a pipe through a buffer of 8 KiB. A line is cut at 64 KiB
// (the rest up to its line feed is dropped), and a pipe that gives nothing
// for `silence`, or a raised `stop` flag, counts as a read error.
class LineReader {
 public:
  enum class Read { line, end, error };
  LineReader(int fd, std::chrono::milliseconds silence, const std::atomic<bool>* stop = nullptr)
      : fd_(fd), silence_(silence), stop_(stop) {}
  // The next line without its "\n" (and a "\r" before it); bytes that are not
  // UTF-8 make an error (they are consumed).
  Read read_line_trimmed(std::string& line);

 private:
  bool fill();  // false at the end, an error or silence; sets failed_
  int fd_;
  std::chrono::milliseconds silence_;
  const std::atomic<bool>* stop_;
  char buf_[8192];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool failed_ = false;
};

struct PrepareSettings {
  // Where the client is; none: the tool lookup finds no "ipatool".
  std::function<std::optional<std::filesystem::path>()> find_tool;
  // The client's data folder holding ".prepare.lock"; none: from the cache folder.
  std::optional<std::filesystem::path> sap_dir;
  // One second of the countdowns (tests shorten it).
  std::chrono::milliseconds tick{1000};
  // A run that prints nothing this long is stopped and counts as "network".
  std::chrono::milliseconds silence{120'000};
};

class PrepareControl {
 public:
  explicit PrepareControl(PrepareSettings settings = {});

  PrepareStatus status() const;
  bool is_ready() const;
  // Ends the worker's current wait (or its next one).
  void notify();
  // Asks the worker to end and a running client to end (SIGTERM; the worker
  // kills it once its grace is over); waits for nothing.
  void stop();
  // Lets a worker run again after stop (an update that failed to install).
  void clear_stop() { stop_requested.store(false); }
  bool worker_alive() const { return workers.load() > 0; }

  const PrepareSettings settings;

  std::mutex wake_mutex;
  std::condition_variable signal;
  bool wake = false;  // guarded by wake_mutex
  // One second of the countdowns, from the settings; guarded by wake_mutex, so
  // that a test may stretch it once the step it is about has begun.
  std::chrono::milliseconds tick;

  mutable std::mutex status_mutex;
  PrepareStatus prepare_status;  // guarded by status_mutex

  struct RunningChild {
    platform::ChildSignal signal;
    platform::UniqueFd stdin_fd;
  };
  std::mutex child_mutex;
  std::optional<RunningChild> child;  // guarded by child_mutex

  std::atomic<bool> stop_requested{false};
  std::atomic<int> workers{0};
  // The last worker ended on the client's "cancelled"; a retry restarts it.
  std::atomic<bool> ended_on_cancel{false};
};

// Starts a detached worker running prepare.
void spawn_worker(std::shared_ptr<PrepareControl> control);
// The preparation as work that writes into the bundle: a self-update stops it
// while it swaps the bundle and, after a failed installation, lets it run again.
app_update::BundleWriter bundle_writer(std::shared_ptr<PrepareControl> control);
// The worker's body.
void prepare(std::shared_ptr<PrepareControl> control);
// Counts `seconds` down (shown in the status unless `attempt` is 0); true when
// a wake-up or the stop flag ended it early.
bool wait_countdown(PrepareControl& control, std::uint64_t seconds, std::uint32_t attempt);
// The body of login_prepare_retry: a failed or waiting preparation runs again
// at once (a worker is started when none is alive).
app::CmdResult<util::Unit> retry(const std::shared_ptr<PrepareControl>& control);

// The control of the running application, set once by the setup hook.
void publish(std::shared_ptr<PrepareControl> control);
std::shared_ptr<PrepareControl> published();

// Commands: login_prepare_status, login_prepare_retry.
const std::vector<app::Command>& prepare_commands();

}  // namespace tamrisk::login_prepare
