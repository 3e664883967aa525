#include "account/login_prepare.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/tool_lookup.hpp"
#include "downloads/appstore_client.hpp"
#include "platform/folders.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace tamrisk::login_prepare {
namespace {

constexpr std::size_t kMaxLine = 65536;
constexpr std::uint64_t kRetryDelays[] = {5, 15, 30};
constexpr std::uint64_t kIdleAfterFailures = 60;
constexpr std::uint64_t kLockRetry = 2;

std::optional<std::filesystem::path> default_find_tool() { return process::find_tool("ipatool"); }

std::optional<std::uint64_t> non_negative(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// The lock that keeps runs of "prepare" apart, as far as it can be had; the
// descriptor (or none) is held until the worker ends.
std::optional<platform::UniqueFd> take_lock(PrepareControl& control) {
  std::optional<std::filesystem::path> sap = control.settings.sap_dir;
  if (!sap) {
    if (auto cache = platform::cache_dir()) sap = *cache / "zembra-ipatool" / "sap";
  }
  platform::UniqueFd fd;
  if (sap) {
    // The client keeps sign-in data here: every folder made is private.
    std::error_code ec;
    std::filesystem::path made;
    for (const auto& part : *sap) {
      made /= part;
      if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) break;
    }
    // Opened without waiting, and used only when it is a plain file: a pipe
    // put in its place would hold the worker for good.
    if (std::filesystem::is_directory(*sap, ec))
      fd.reset(::open((*sap / ".prepare.lock").c_str(),
                      O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    struct stat st {};
    if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
  }
  if (!fd) return platform::UniqueFd{};  // go on without the lock
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return fd;
    if (control.stop_requested.load()) return std::nullopt;
    wait_countdown(control, kLockRetry, 0);
  }
}

// One run of the client: the error text, or none for success.
struct Outcome {
  bool success = false;
  std::string error;
};

Outcome run_once(PrepareControl& control, const std::filesystem::path& tool) {
  platform::SpawnSpec spec;
  spec.program = tool;
  spec.args = {"prepare"};
  spec.own_group = true;
  spec.term_grace = downloads::kClientEndGrace;
  spec.pipe_stdin = true;
  spec.pipe_stdout = true;
  spec.pipe_stderr = false;
  auto started = platform::Child::spawn(spec);
  if (!started) return {false, "missing_tool"};
  platform::Child child = std::move(started).value();
  platform::UniqueFd out = child.take_stdout();
  {
    std::lock_guard lock(control.child_mutex);
    control.child = PrepareControl::RunningChild{child.signaller(), child.take_stdin()};
  }

  Outcome outcome{false, "network"};
  LineReader reader(out.get(), control.settings.silence, &control.stop_requested);
  std::string line;
  LineReader::Read r;
  while ((r = reader.read_line_trimmed(line)) == LineReader::Read::line) {
    const PrepareLine parsed = parse_prepare_line(line);
    switch (parsed.kind) {
      case PrepareLine::Kind::ready:
        outcome = {true, ""};
        break;
      case PrepareLine::Kind::error:
        outcome = {false, parsed.error};
        break;
      case PrepareLine::Kind::progress: {
        std::lock_guard lock(control.status_mutex);
        auto& s = control.prepare_status;
        s.state = "running";
        s.total = parsed.total;
        s.done = std::min(parsed.done, parsed.total);
        s.reason.reset();
        break;
      }
      case PrepareLine::Kind::other:
        break;
    }
  }
  out.reset();
  {
    std::lock_guard lock(control.child_mutex);
    control.child.reset();  // closes its standard input
  }
  // A client gone silent, or one that closed its output and lingers, is
  // given a short while and then killed: the worker never hangs on it.
  if (r == LineReader::Read::error) child.kill();
  auto waited = child.wait_until(platform::Clock::now() + std::chrono::seconds(5));
  if (!waited || !waited->has_value()) child.kill_and_reap();
  return outcome;
}

struct WorkerCount {
  PrepareControl& control;
  ~WorkerCount() { control.workers.fetch_sub(1); }
};

}  // namespace

Json PrepareStatus::to_json() const {
  return Json{{"state", state},   {"done", done},          {"total", total},
              {"attempt", attempt}, {"retryIn", retry_in}, {"reason", json_or_null(reason)}};
}

PrepareLine parse_prepare_line(std::string_view line) {
  PrepareLine out;
  if (line.size() > kMaxLine) return out;
  auto parsed = util::parse_json(line);
  if (!parsed || !parsed->is_object()) return out;
  const Json& v = *parsed;
  if (auto it = v.find("ready"); it != v.end() && it->is_boolean() && it->get<bool>()) {
    out.kind = PrepareLine::Kind::ready;
    return out;
  }
  if (auto it = v.find("error"); it != v.end() && it->is_string()) {
    out.kind = PrepareLine::Kind::error;
    out.error = it->get<std::string>();
    return out;
  }
  auto d = v.find("done");
  auto t = v.find("total");
  if (d != v.end() && t != v.end()) {
    auto done = non_negative(*d);
    auto total = non_negative(*t);
    if (done && total) {
      out.kind = PrepareLine::Kind::progress;
      out.done = *done;
      out.total = *total;
    }
  }
  return out;
}

bool LineReader::fill() {
  if (failed_) return false;
  const auto quiet_until = std::chrono::steady_clock::now() + silence_;
  for (;;) {
    if (stop_ != nullptr && stop_->load()) {
      failed_ = true;
      return false;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(quiet_until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      failed_ = true;
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (n == 0 || (n < 0 && errno == EINTR)) continue;
    if (n < 0) {
      failed_ = true;
      return false;
    }
    const ssize_t got = ::read(fd_, buf_, sizeof buf_);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) failed_ = true;
      return false;
    }
    pos_ = 0;
    len_ = static_cast<std::size_t>(got);
    return true;
  }
}

LineReader::Read LineReader::read_line_trimmed(std::string& line) {
  line.clear();
  bool any = false;
  bool newline = false;
  while (!newline) {
    if (pos_ == len_ && !fill()) break;
    any = true;
    const char* start = buf_ + pos_;
    const std::size_t avail = len_ - pos_;
    const void* nl = std::memchr(start, '\n', avail);
    const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : avail;
    const std::size_t room = line.size() < kMaxLine ? kMaxLine - line.size() : 0;
    line.append(start, std::min(take, room));
    pos_ += take;
    newline = nl != nullptr;
  }
  if (failed_ && !newline) return Read::error;
  if (!any) return Read::end;
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  if (!util::is_valid_utf8(line)) return Read::error;
  return Read::line;
}

namespace {
PrepareSettings with_defaults(PrepareSettings s) {
  if (!s.find_tool) s.find_tool = default_find_tool;
  return s;
}
}  // namespace

PrepareControl::PrepareControl(PrepareSettings s) : settings(with_defaults(std::move(s))), tick(settings.tick) {}

PrepareStatus PrepareControl::status() const {
  std::lock_guard lock(status_mutex);
  return prepare_status;
}

bool PrepareControl::is_ready() const { return status().state == "ready"; }

void PrepareControl::notify() {
  {
    std::lock_guard lock(wake_mutex);
    wake = true;
  }
  signal.notify_all();
}

void PrepareControl::stop() {
  stop_requested.exchange(true);
  notify();
  std::lock_guard lock(child_mutex);
  if (child) {
    child->stdin_fd.reset();
    // Asked, not killed: the client ends upstream and what upstream started;
    // the worker kills it once its grace is over, and so does the way out.
    (void)child->signal.send(SIGTERM);
  }
}

bool wait_countdown(PrepareControl& control, std::uint64_t seconds, std::uint32_t attempt) {
  for (std::uint64_t left = seconds; left > 0; --left) {
    if (attempt != 0) {
      std::lock_guard lock(control.status_mutex);
      control.prepare_status.state = "waiting";
      control.prepare_status.retry_in = left;
      control.prepare_status.attempt = attempt;
    }
    std::unique_lock lock(control.wake_mutex);
    if (std::exchange(control.wake, false)) return true;
    control.signal.wait_for(lock, control.tick);
    if (std::exchange(control.wake, false) || control.stop_requested.load()) return true;
  }
  return false;
}

void prepare(std::shared_ptr<PrepareControl> control) {
  WorkerCount count{*control};
  const auto tool = control->settings.find_tool();
  if (!tool) {
    std::lock_guard lock(control->status_mutex);
    control->prepare_status.state = "failed";
    control->prepare_status.reason = "missing_tool";
    return;
  }
  auto lock_file = take_lock(*control);
  if (!lock_file || control->stop_requested.load()) return;

  std::uint32_t failures = 0;
  for (;;) {
    const Outcome outcome = run_once(*control, *tool);
    if (outcome.success) {
      std::lock_guard lock(control->status_mutex);
      auto& s = control->prepare_status;
      s.state = "ready";
      s.done = s.total;
      s.retry_in = 0;
      s.reason.reset();
      return;
    }
    if (outcome.error == "cancelled") {
      control->ended_on_cancel.store(true);
      return;
    }
    {
      std::lock_guard lock(control->status_mutex);
      control->prepare_status.reason = outcome.error;
    }
    if (failures < 3) {
      wait_countdown(*control, kRetryDelays[failures], failures + 1);
      ++failures;
    } else {
      {
        std::lock_guard lock(control->status_mutex);
        control->prepare_status.state = "failed";
        control->prepare_status.retry_in = 0;
      }
      if (wait_countdown(*control, kIdleAfterFailures, 0)) failures = 0;
    }
    if (control->stop_requested.load()) return;
  }
}

void spawn_worker(std::shared_ptr<PrepareControl> control) {
  control->ended_on_cancel.store(false);
  control->workers.fetch_add(1);
  std::thread([control]() mutable { prepare(std::move(control)); }).detach();
}

app_update::BundleWriter bundle_writer(std::shared_ptr<PrepareControl> control) {
  return {[control] { control->stop(); },
          [control] {
            control->clear_stop();
            if (!control->is_ready()) spawn_worker(control);
          }};
}

app::CmdResult<util::Unit> retry(const std::shared_ptr<PrepareControl>& control) {
  const PrepareStatus now = control->status();
  if (now.reason == "missing_tool")
    return util::Err{app::CommandError{"missing_tool", "Вход в аккаунт недоступен. Переустановите приложение."}};
  bool ready = false;
  {
    std::lock_guard lock(control->status_mutex);
    auto& s = control->prepare_status;
    ready = s.state == "ready";
    if (!ready) {
      s.state = "running";
      s.retry_in = 0;
    }
  }
  control->notify();
  // The client's own "cancelled" ends the worker and leaves the status as it
  // was, so the window would offer a retry that wakes nobody: that one retry
  // starts a fresh worker. Any other worker is only woken.
  if (!ready && !control->stop_requested.load() && control->ended_on_cancel.exchange(false)) spawn_worker(control);
  return util::Unit{};
}

namespace {
std::mutex g_slot_mutex;
std::shared_ptr<PrepareControl> g_slot;
}  // namespace

void publish(std::shared_ptr<PrepareControl> control) {
  std::lock_guard lock(g_slot_mutex);
  if (!g_slot) g_slot = std::move(control);
}

std::shared_ptr<PrepareControl> published() {
  std::lock_guard lock(g_slot_mutex);
  return g_slot;
}

const std::vector<app::Command>& prepare_commands() {
  using app::Call;
  using app::Runs;
  static const std::vector<app::Command> table = {
      {"login_prepare_status", Runs::sync,
       [](Call& c) { return app::ok(c.state<PrepareControl>("control")->status().to_json()); }},
      {"login_prepare_retry", Runs::sync,
       [](Call& c) { return app::answer(retry(c.state<PrepareControl>("control")), [](util::Unit) { return Json(); }); }},
  };
  return table;
}

}  // namespace tamrisk::login_prepare
