#include "app/app_update/update_globals.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "build_settings.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tamrisk::app_update {
namespace {

namespace fs = std::filesystem;

bool writable(const fs::path& p) { return ::access(p.c_str(), W_OK) == 0; }

// Settings that test builds may take from the environment; shipped builds
// never read these variables.
std::optional<std::string> test_override(const char* name) {
  if constexpr (build::kTestBuild) {
    if (const char* v = std::getenv(name); v != nullptr && v[0] != '\0') return std::string(v);
  }
  return std::nullopt;
}

// A header value counts when every byte is visible ASCII or a tab and its
// trimmed text is a version.
std::optional<platform::SemVer> usable_version(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (unsigned char c : *value)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return std::nullopt;
  return platform::SemVer::parse(util::trim_white_space(*value));
}

class SteadyTime final : public LoopTime {
 public:
  Clock::time_point now() override { return Clock::now(); }
  bool wait_until(WakeUp& wake, Clock::time_point deadline) override { return wake.wait_until(deadline); }
};

}  // namespace

// ---------------------------------------------------------------------------
// Location

LocationInfo locate(const std::optional<fs::path>& executable) {
  LocationInfo info;
  if (!executable || executable->empty()) return info;
  info.executable = *executable;
  // The executable itself, then each folder above it, nearest first.
  std::optional<fs::path> bundle;
  for (fs::path p = *executable;; p = p.parent_path()) {
    if (shell::is_app_bundle_name(p)) {
      bundle = p;
      break;
    }
    if (!p.has_relative_path() || p.parent_path() == p) break;
  }
  if (!bundle) return info;
  info.bundle = *bundle;
  const std::string text = util::utf8_lossy(bundle->native());
  for (std::string_view mount : {"/media/", "/run/media/", "/mnt/"}) {
    if (text.rfind(mount, 0) == 0) {
      info.location = AppLocation::mounted;
      return info;
    }
  }
  if (text.find("/.mount_") != std::string::npos) {
    info.location = AppLocation::mounted;
    return info;
  }
  struct statvfs vfs {};
  if (::statvfs(bundle->c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) != 0) {
    info.location = AppLocation::mounted;
    return info;
  }
  const bool ok = text.find('\0') == std::string::npos && writable(*bundle) && bundle->has_parent_path() &&
                  bundle->parent_path() != *bundle && writable(bundle->parent_path());
  info.location = ok ? AppLocation::none : AppLocation::readonly;
  return info;
}

// ---------------------------------------------------------------------------
// Wake-ups and time

void WakeUp::notify() {
  std::lock_guard lock(mu_);
  permit_ = true;
  cv_.notify_one();
}

bool WakeUp::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_until(lock, deadline, [this] { return permit_; })) return false;
  permit_ = false;
  return true;
}

void LoopTime::sleep_until(Clock::time_point deadline) {
  WakeUp never;
  (void)wait_until(never, deadline);
}

LoopTime& steady_time() {
  static SteadyTime* time = new SteadyTime();
  return *time;
}

// ---------------------------------------------------------------------------
// The process's dependencies

Dependencies process_dependencies() {
  Dependencies d;
  d.running_version = test_override("TAMRISK_TEST_VERSION").value_or(TAMRISK_VERSION);
  d.executable = [] { return platform::current_executable(); };
  d.time = &steady_time();
  d.updates_configured = !test_override("TAMRISK_TEST_UPDATE_PUBKEY").value_or(build::kUpdatePubkey).empty();
  if (const auto pause = test_override("TAMRISK_TEST_INSTALL_PAUSE_MS"))
    d.install_pause = std::chrono::milliseconds(std::strtoll(pause->c_str(), nullptr, 10));
  d.make_updater = [](const LocationInfo& where,
                      const std::string& version) -> util::Result<std::unique_ptr<shell::SelfUpdater>, std::string> {
    shell::UpdaterSettings s;
    s.endpoints = {test_override("TAMRISK_TEST_UPDATE_ENDPOINT").value_or(build::kUpdateEndpoint)};
    s.pubkey = test_override("TAMRISK_TEST_UPDATE_PUBKEY").value_or(build::kUpdatePubkey);
    s.require_signed_version = true;
    s.current_version = version;
    s.bundle = where.bundle;
    if (!where.bundle.empty()) s.executable = where.executable.lexically_relative(where.bundle);
    if (auto ca = test_override("TAMRISK_TEST_UPDATE_CA_FILE")) {
      std::string pem;
      if (auto ec = util::read_file(*ca, pem, 1 << 20)) return util::Err{"cannot read the test CA: " + ec.message()};
      s.ca_pem = std::move(pem);
    }
    auto u = shell::Updater::setup(std::move(s));
    if (!u) return util::Err{std::move(u).error()};
    return std::unique_ptr<shell::SelfUpdater>(std::move(u).value());
  };
  return d;
}

// ---------------------------------------------------------------------------
// The globals

UpdateGlobals::UpdateGlobals(Dependencies deps) : deps_(std::move(deps)) {
  auto v = platform::SemVer::parse(deps_.running_version);
  if (!v) throw std::invalid_argument("running version is not a semantic version: " + deps_.running_version);
  running_ = std::move(*v);
  if (deps_.time == nullptr) deps_.time = &steady_time();
  auto on_task_pool = [](std::function<void()> fn) { platform::Runtime::get().spawn(std::move(fn)); };
  if (!deps_.spawn_loop) deps_.spawn_loop = on_task_pool;
  if (!deps_.spawn_check) deps_.spawn_check = on_task_pool;
}

UpdateGlobals& UpdateGlobals::process() {
  static UpdateGlobals* globals = new UpdateGlobals(process_dependencies());
  return *globals;
}

void UpdateGlobals::store_handle(shell::AppHandle& app) {
  shell::AppHandle* expected = nullptr;
  handle_.compare_exchange_strong(expected, &app);
}

const LocationInfo& UpdateGlobals::location_info() {
  std::call_once(location_once_, [this] { location_ = locate(deps_.executable ? deps_.executable() : std::nullopt); });
  return location_;
}

void UpdateGlobals::set_status_unless_install_failed(UpdateStatus s) {
  // A load and a separate store, as the status rules are written.
  if (status.load() != static_cast<std::uint8_t>(UpdateStatus::install_failed)) status.store(static_cast<std::uint8_t>(s));
}

util::Result<std::unique_ptr<shell::SelfUpdater>, std::string> UpdateGlobals::make_updater() {
  if (!deps_.make_updater) return util::Err{std::string("self-updater not available")};
  return deps_.make_updater(location_info(), deps_.running_version);
}

std::optional<fs::path> UpdateGlobals::update_attempt_path(shell::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "UpdateAttempt";
}

void UpdateGlobals::write_update_attempt(shell::AppHandle& app, std::string_view version) {
  const auto path = update_attempt_path(app);
  if (!path) return;
  std::error_code ec;
  ec = util::create_private_dirs(path->parent_path());
  if (ec) return;
  (void)util::write_file_atomic(*path, version, {.sync = true, .mode = 0644, .unique_temp = true});
}

void UpdateGlobals::apply_server_update_policy(const platform::HttpHeaders& headers) {
  const auto minimum_value = platform::find_header(headers, "x-zembra-minimum");
  const auto latest_value = platform::find_header(headers, "x-zembra-latest");

  if (minimum_value || latest_value) {
    const auto minimum = usable_version(minimum_value);
    const bool now_required = minimum && *minimum > running_;
    if (required.exchange(now_required) != now_required) {
      if (now_required) check_wakeup.notify();
      if (auto* app = handle()) emit_event(*app, "app-update-policy", Json(now_required));
    }
  }

  const auto latest = usable_version(latest_value);
  if (latest && *latest > running_) {
    bool have_it = false;
    {
      std::lock_guard lock(downloaded_version_mutex);
      have_it = downloaded_version && *downloaded_version >= *latest;
    }
    if (!have_it) check_wakeup.notify();
  }
}

std::string UpdateGlobals::update_header_value() {
  switch (app_location()) {
    case AppLocation::readonly: return "readonly";
    case AppLocation::mounted: return "mounted";
    case AppLocation::none: break;
  }
  const auto s = status.load();
  if (s == static_cast<std::uint8_t>(UpdateStatus::install_failed)) return "install_failed";
  if (ready.load()) return "ready";
  if (s == static_cast<std::uint8_t>(UpdateStatus::download_failed)) return "download_failed";
  if (s == static_cast<std::uint8_t>(UpdateStatus::check_failed)) return "check_failed";
  return "on";
}

Json UpdateGlobals::state(UpdateControl& control) {
  const std::uint64_t total_now = total.load();
  std::unique_lock pending_lock(control.pending_mutex);
  std::optional<std::string> version;
  if (control.pending) version = control.pending->update.version;
  // A build without an update key can never update itself, wherever it lies.
  const bool enabled = app_location() == AppLocation::none && deps_.updates_configured;
  const bool required_now = required.load();
  std::unique_lock found_lock(found_mutex);
  const std::optional<std::string> found = found_version;
  const std::uint64_t downloaded_now = downloaded.load();
  const bool failed_now = failed.load();
  const bool no_release_now = no_release.load();
  found_lock.unlock();
  pending_lock.unlock();

  Json s = Json::object();
  s["version"] = version ? Json(*version) : Json(nullptr);
  s["enabled"] = enabled;
  s["required"] = required_now;
  s["found"] = found ? Json(*found) : Json(nullptr);
  s["downloaded"] = downloaded_now;
  s["total"] = total_now == 0 ? Json(nullptr) : Json(total_now);
  s["failed"] = failed_now;
  s["noRelease"] = no_release_now;
  return s;
}

void emit_event(shell::AppHandle& app, std::string_view event, const Json& payload) {
  try {
    app.emit(event, payload);
  } catch (...) {
    // The front end may be gone; self-update carries on regardless.
  }
}

}  // namespace tamrisk::app_update
