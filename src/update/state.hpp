// The self-update state of the running process (the update globals), where the
// application runs, the wake-ups of the check loop, and the operations of
// self-update on them. One instance serves the process; tests build their own
// with a fake self-updater and a virtual clock.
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

#include "platform/http.hpp"
#include "platform/semver.hpp"
#include "shell/app_handle.hpp"
#include "shell/updater.hpp"
#include "update/control.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tamrisk::app_update {

// The failure kind reported to the maker's server.
enum class UpdateStatus : std::uint8_t { on = 0, check_failed = 1, download_failed = 2, install_failed = 3 };

// Where the application runs: `none` means it can replace itself there.
enum class AppLocation { none, mounted, readonly };

struct LocationInfo {
  AppLocation location = AppLocation::readonly;
  std::filesystem::path bundle;      // the "*.app" folder holding the executable, when there is one
  std::filesystem::path executable;  // the running executable
};

// Where an executable at this path runs from: "readonly" outside an "*.app"
// folder or where the bundle or its folder cannot be written; "mounted" for a
// bundle under /media/, /run/media/ or /mnt/, inside an AppImage mount
// ("/.mount_") or on a read-only file system.
LocationInfo locate(const std::optional<std::filesystem::path>& executable);

// A wake-up notification: wakes one waiter; with nobody waiting it keeps one
// permit, which ends the next wait at once.
class WakeUp {
 public:
  void notify();
  // True when a permit ended the wait (it is consumed), false at the deadline.
  bool wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool permit_ = false;
};

// The check loop's clock and waits.
class LoopTime {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~LoopTime() = default;
  virtual Clock::time_point now() = 0;
  // Waits until `deadline` or a permit of `wake`; true when the permit came.
  virtual bool wait_until(WakeUp& wake, Clock::time_point deadline) = 0;
  void sleep_until(Clock::time_point deadline);
};

// The monotonic clock and real waits.
LoopTime& steady_time();

using UpdaterFactory = std::function<util::Result<std::unique_ptr<shell::SelfUpdater>, std::string>(
    const LocationInfo& where, const std::string& running_version)>;

struct Dependencies {
  std::string running_version;
  std::function<std::optional<std::filesystem::path>()> executable;
  UpdaterFactory make_updater;
  LoopTime* time = nullptr;
  // Start the check loop, and each of its checks, in the background (the
  // task pool when empty).
  std::function<void(std::function<void()>)> spawn_loop;
  std::function<void(std::function<void()>)> spawn_check;
  // The build has an update signing key; without one no check runs.
  bool updates_configured = true;
  // A pause before `app_update_now` installs (test builds only), so that a
  // test can quit while the installation runs.
  std::chrono::milliseconds install_pause{0};
};

// The process's dependencies: the built-in version, the running executable and
// the self-updater configured from the build settings.
Dependencies process_dependencies();

// Shared between the check loop and a check it may abandon: once abandoned, the
// check changes nothing more.
struct CheckGuard {
  std::mutex mu;
  bool abandoned = false;
  std::atomic<bool> cancel{false};
};

struct InstallFailure {
  std::string text;
  PendingUpdate update;
};

class UpdateGlobals {
 public:
  explicit UpdateGlobals(Dependencies deps);
  UpdateGlobals(const UpdateGlobals&) = delete;
  UpdateGlobals& operator=(const UpdateGlobals&) = delete;

  // The process's instance (never destroyed: background work may outlive main).
  static UpdateGlobals& process();

  // Flags and counters: sequentially consistent atomics.
  std::atomic<std::uint8_t> status{0};
  std::atomic<bool> ready{false};
  std::atomic<bool> failed{false};
  std::atomic<bool> required{false};
  std::atomic<bool> no_release{false};
  std::atomic<std::uint64_t> downloaded{0};
  std::atomic<std::uint64_t> total{0};

  std::mutex found_mutex;
  std::optional<std::string> found_version;  // guarded by found_mutex
  std::mutex downloaded_version_mutex;
  std::optional<platform::SemVer> downloaded_version;  // guarded; never cleared

  WakeUp check_wakeup;
  WakeUp retry_wakeup;

  // The application handle: the first one stored stays.
  void store_handle(shell::AppHandle& app);
  shell::AppHandle* handle() const { return handle_.load(); }

  const LocationInfo& location_info();
  AppLocation app_location() { return location_info().location; }
  const platform::SemVer& running_version() const { return running_; }

  std::optional<std::filesystem::path> update_attempt_path(shell::AppHandle& app);
  void write_update_attempt(shell::AppHandle& app, std::string_view version);
  void apply_server_update_policy(const platform::HttpHeaders& headers);
  std::string update_header_value();
  // The `UpdateState` answer.
  Json state(UpdateControl& control);

  void init(shell::AppHandle& app);
  // Never returns (only a test clock can end it, by throwing).
  void check_loop(shell::AppHandle& app);
  util::Result<util::Unit, std::string> check_and_download(shell::AppHandle& app, CheckGuard* guard = nullptr);

  // `app_update_now` up to the restart: the executable to restart into, or
  // the message to answer.
  util::Result<std::filesystem::path, std::string> install_now(shell::AppHandle& app);
  void install_on_exit(shell::AppHandle& app);
  util::Result<std::filesystem::path, InstallFailure> install_update_blocking(PendingUpdate update);

 private:
  void set_status_unless_install_failed(UpdateStatus s);
  util::Result<std::unique_ptr<shell::SelfUpdater>, std::string> make_updater();
  util::Result<util::Unit, std::string> check_failed(shell::AppHandle& app, std::string text);

  Dependencies deps_;
  platform::SemVer running_;
  std::atomic<shell::AppHandle*> handle_{nullptr};
  std::once_flag location_once_;
  LocationInfo location_;
};

// Emits an event; a failure to emit is ignored.
void emit_event(shell::AppHandle& app, std::string_view event, const Json& payload);

}  // namespace tamrisk::app_update
