// Stand-ins for the self-update tests: an application handle that records
// events, a virtual clock that the test moves, and a scripted self-updater.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "update/state.hpp"

namespace tamrisk::app_update::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Event {
  std::string name;
  Json payload;
  bool operator==(const Event&) const = default;
  friend void PrintTo(const Event& e, std::ostream* os) { *os << e.name << ' ' << e.payload.dump(); }
};

class FakeApp final : public shell::AppHandle {
 public:
  FakeApp() { states_.manage(control); }
  shell::States& states() override { return states_; }
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), payload});
    cv_.notify_all();
  }
  void emit_to(std::string_view, std::string_view event, const Json& payload) override { emit(event, payload); }
  std::shared_ptr<shell::Window> window(std::string_view) override { return nullptr; }
  std::optional<fs::path> app_data_dir() override { return data_dir; }
  void post_to_main(std::function<void()> fn) override { fn(); }
  void restart(std::optional<fs::path>) override {}

  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (auto& e : events()) names.push_back(e.name);
    return names;
  }
  void clear_events() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  // Waits (in real time, bounded) until `count` events have arrived.
  bool wait_events(std::size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return events_.size() >= count; });
  }

  std::shared_ptr<UpdateControl> control = std::make_shared<UpdateControl>();
  std::optional<fs::path> data_dir;

 private:
  shell::States states_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// Ends a loop under test: thrown from a wait once the clock is stopped.
struct ClockStopped {};

// Time moves only when the test says so. Every wait is logged in order; the
// test takes the log entries one by one and may let the current wait run out.
class FakeTime final : public LoopTime {
 public:
  enum class Kind { check_wakeup, retry_wakeup, other };
  struct Wait {
    Kind kind;
    std::chrono::milliseconds length;
  };

  void classify(const WakeUp* check, const WakeUp* retry) {
    check_ = check;
    retry_ = retry;
  }

  Clock::time_point now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool wait_until(WakeUp& wake, Clock::time_point deadline) override {
    {
      std::lock_guard lock(mu_);
      const Kind kind = &wake == check_ ? Kind::check_wakeup : &wake == retry_ ? Kind::retry_wakeup : Kind::other;
      log_.push_back({kind, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_)});
      deadline_ = deadline;
      cv_.notify_all();
    }
    for (;;) {
      if (wake.wait_until(Clock::now())) return true;  // a permit, without blocking
      std::unique_lock lock(mu_);
      if (stopped_) throw ClockStopped{};
      if (now_ >= deadline) return false;
      // Woken at once when the test moves the clock; permits are polled.
      moved_.wait_for(lock, 1ms);
    }
  }

  // The next logged wait, or nothing when none comes within a minute.
  std::optional<Wait> next_wait() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 60s, [&] { return !log_.empty(); })) return std::nullopt;
    Wait w = log_.front();
    log_.pop_front();
    return w;
  }
  // Moves the clock to the deadline of the most recent wait.
  void run_out() {
    std::lock_guard lock(mu_);
    if (deadline_ > now_) now_ = deadline_;
    moved_.notify_all();
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
    moved_.notify_all();
  }
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    moved_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable moved_;
  Clock::time_point now_ = Clock::time_point(std::chrono::hours(1000));
  Clock::time_point deadline_{};
  std::deque<Wait> log_;
  bool stopped_ = false;
  const WakeUp* check_ = nullptr;
  const WakeUp* retry_ = nullptr;
};

// What the fake self-updater answers; each field may be changed between steps.
struct Script {
  std::mutex mu;
  std::deque<util::Result<std::optional<shell::Update>, std::string>> checks;  // front used, last repeats
  std::string setup_error;  // non-empty: setting up fails
  std::function<util::Result<std::string, std::string>(const shell::Update&, const shell::SelfUpdater::ChunkFn&,
                                                       const std::atomic<bool>*)>
      download = [](const shell::Update& u, const shell::SelfUpdater::ChunkFn& chunk, const std::atomic<bool>*)
      -> util::Result<std::string, std::string> {
    chunk(7, std::nullopt);
    return "bytes of " + u.version;
  };
  std::function<util::Result<util::Unit, std::string>(const shell::Update&, std::string_view)> verify =
      [](const shell::Update&, std::string_view) -> util::Result<util::Unit, std::string> { return util::Unit{}; };
  std::function<util::Result<fs::path, std::string>(const shell::Update&, std::string_view)> install =
      [](const shell::Update&, std::string_view) -> util::Result<fs::path, std::string> { return fs::path("/new/tamrisk"); };
  std::atomic<int> active{0};  // calls in progress
  std::atomic<int> downloads{0};
  std::atomic<int> installs{0};

  void wait_idle() {
    for (int i = 0; i < 10000 && active.load() != 0; ++i) std::this_thread::sleep_for(1ms);
  }
};

inline shell::Update update_record(const std::string& version) {
  shell::Update u;
  u.version = version;
  u.url = "https://updates.example/" + version + ".tar.gz";
  return u;
}

class FakeUpdater final : public shell::SelfUpdater {
 public:
  explicit FakeUpdater(Script& s) : s_(s) {}
  util::Result<std::optional<shell::Update>, std::string> check(const std::atomic<bool>*) override {
    Busy b(s_);
    std::lock_guard lock(s_.mu);
    if (s_.checks.empty()) return std::optional<shell::Update>();
    auto r = s_.checks.front();
    if (s_.checks.size() > 1) s_.checks.pop_front();
    return r;
  }
  util::Result<std::string, std::string> download(const shell::Update& u, const ChunkFn& chunk,
                                                  const std::atomic<bool>* cancel) override {
    Busy b(s_);
    ++s_.downloads;
    return s_.download(u, chunk, cancel);
  }
  util::Result<util::Unit, std::string> verify(const shell::Update& u, std::string_view bytes) override {
    Busy b(s_);
    return s_.verify(u, bytes);
  }
  util::Result<fs::path, std::string> install(const shell::Update& u, std::string_view bytes) override {
    Busy b(s_);
    ++s_.installs;
    return s_.install(u, bytes);
  }

 private:
  struct Busy {
    explicit Busy(Script& s) : s(s) { ++s.active; }
    ~Busy() { --s.active; }
    Script& s;
  };
  Script& s_;
};

// A fresh set of update globals around the fakes, for an application whose
// executable lies in a writable temporary bundle unless told otherwise.
class UpdateFixture {
 public:
  explicit UpdateFixture(std::optional<fs::path> executable = std::nullopt, bool configured = true) {
    if (!executable) {
      fs::create_directories(root.path() / "X.app");
      executable = root.path() / "X.app" / "tamrisk";
    }
    app.data_dir = root.path() / "data" / "app.tamrisk.desktop";
    Dependencies d;
    d.running_version = "0.14.43";
    d.executable = [exe = *executable] { return std::optional<fs::path>(exe); };
    d.time = &time;
    d.updates_configured = configured;
    d.make_updater = [this](const LocationInfo&, const std::string&)
        -> util::Result<std::unique_ptr<shell::SelfUpdater>, std::string> {
      if (!script.setup_error.empty()) return util::Err{script.setup_error};
      return std::unique_ptr<shell::SelfUpdater>(new FakeUpdater(script));
    };
    d.spawn_loop = [this](std::function<void()> fn) { spawned = std::move(fn); };
    d.spawn_check = [this](std::function<void()> fn) {
      std::lock_guard lock(checks_mu);
      checks.emplace_back(std::move(fn));
    };
    globals = std::make_unique<UpdateGlobals>(std::move(d));
    time.classify(&globals->check_wakeup, &globals->retry_wakeup);
  }
  ~UpdateFixture() {
    time.stop();
    if (loop.joinable()) loop.join();
    // A check may still be finishing; it uses the globals until it returns.
    std::lock_guard lock(checks_mu);
    for (auto& t : checks) t.join();
  }

  // Runs the check loop on a thread of its own until the fixture ends.
  void start_loop() {
    loop = std::thread([this] {
      try {
        globals->check_loop(app);
      } catch (const ClockStopped&) {
      }
    });
  }
  fs::path attempt_file() const { return *app.data_dir / "UpdateAttempt"; }
  void put_pending(const std::string& version) {
    std::lock_guard lock(app.control->pending_mutex);
    app.control->pending = std::make_shared<PendingUpdate>(PendingUpdate{update_record(version), "bytes of " + version});
  }
  std::optional<std::string> pending_version() {
    std::lock_guard lock(app.control->pending_mutex);
    if (!app.control->pending) return std::nullopt;
    return app.control->pending->update.version;
  }
  std::optional<std::string> found() {
    std::lock_guard lock(globals->found_mutex);
    return globals->found_version;
  }

  test::TempFolder root;
  FakeApp app;
  FakeTime time;
  Script script;
  std::unique_ptr<UpdateGlobals> globals;
  std::function<void()> spawned;
  std::thread loop;
  std::mutex checks_mu;
  std::vector<std::thread> checks;
};

}  // namespace tamrisk::app_update::testing
