// Start of self-update and the update check loop.
#include <cstdio>
#include <exception>
#include <system_error>

#include "update/state.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tamrisk::app_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = LoopTime::Clock;

constexpr auto kCheckLimit = 1800s;
constexpr auto kFirstDelay = 1800s;
constexpr auto kLongestDelay = 86400s;
constexpr auto kAfterSuccess = 3600s;
constexpr auto kAfterWakeUpFromStart = 600s;
constexpr auto kProgressInterval = 250ms;

constexpr std::uint8_t kStatusDownloadFailed = static_cast<std::uint8_t>(UpdateStatus::download_failed);
constexpr std::uint8_t kStatusInstallFailed = static_cast<std::uint8_t>(UpdateStatus::install_failed);

// One check run by the loop: the task finishes it, or the loop abandons it.
struct CheckRun {
  CheckGuard guard;
  WakeUp done;
  bool finished = false;  // guarded by guard.mu
  util::Result<util::Unit, std::string> outcome = util::Unit{};
};

}  // namespace

void UpdateGlobals::init(shell::AppHandle& app) {
  store_handle(app);
  if (app_location() != AppLocation::none) return;

  if (const auto path = update_attempt_path(app)) {
    std::string content;
    if (!util::read_file(*path, content, 1 << 16) && util::is_valid_utf8(content)) {
      const auto recorded = platform::SemVer::parse(util::trim_white_space(content));
      if (recorded && *recorded > running_) {
        // The installation recorded there did not take effect.
        status.store(kStatusInstallFailed);
      } else {
        std::error_code ec;
        fs::remove(*path, ec);
      }
    }
  }
  if (!deps_.updates_configured) {
    // A local build (made on the user's machine) has no signing key: no check
    // could ever succeed, so none runs. An installation made by an earlier
    // build is settled above all the same.
    std::fprintf(stderr, "Updates are not configured: this build has no update public key\n");
    std::fflush(stderr);
    return;
  }
  deps_.spawn_loop([this, &app] { check_loop(app); });
}

void UpdateGlobals::check_loop(shell::AppHandle& app) {
  LoopTime& time = *deps_.time;
  auto delay = std::chrono::seconds(kFirstDelay);
  for (;;) {
    const auto start = time.now();
    auto run = std::make_shared<CheckRun>();
    deps_.spawn_check([this, &app, run] {
      util::Result<util::Unit, std::string> outcome = util::Unit{};
      try {
        outcome = check_and_download(app, &run->guard);
      } catch (const std::exception& e) {
        outcome = util::Err{std::string(e.what())};
      }
      {
        std::lock_guard lock(run->guard.mu);
        run->outcome = std::move(outcome);
        run->finished = true;
      }
      run->done.notify();
    });
    (void)time.wait_until(run->done, start + kCheckLimit);

    util::Result<util::Unit, std::string> outcome = util::Unit{};
    bool timed_out = false;
    {
      std::lock_guard lock(run->guard.mu);
      if (run->finished) {
        outcome = std::move(run->outcome);
      } else {
        // Abandoned where it stands: the check changes nothing from now on.
        run->guard.abandoned = true;
        run->guard.cancel.store(true);
        timed_out = true;
      }
    }
    if (timed_out) {
      auto control = app.states().try_get<UpdateControl>();
      std::optional<std::string> pending_version;
      if (control) {
        std::lock_guard lock(control->pending_mutex);
        if (control->pending) pending_version = control->pending->update.version;
      }
      {
        std::lock_guard lock(found_mutex);
        if (found_version && (!pending_version || *pending_version != *found_version)) {
          set_status_unless_install_failed(UpdateStatus::download_failed);
          failed.store(true);
          emit_event(app, "app-update-failed", Json(*found_version));
        }
      }
      outcome = util::Err{std::string("timed out")};
    }

    if (outcome) {
      delay = kFirstDelay;
      const auto end = time.now();
      if (time.wait_until(check_wakeup, end + kAfterSuccess)) {
        const auto floor = start + kAfterWakeUpFromStart;
        if (time.now() < floor) time.sleep_until(floor);
      }
    } else {
      std::fprintf(stderr, "Update check failed: %s\n", outcome.error().c_str());
      std::fflush(stderr);
      if (!time.wait_until(retry_wakeup, time.now() + delay)) delay = std::min(delay * 2, std::chrono::seconds(kLongestDelay));
    }
  }
}

util::Result<util::Unit, std::string> UpdateGlobals::check_failed(shell::AppHandle& app, std::string text) {
  set_status_unless_install_failed(UpdateStatus::check_failed);
  failed.store(true);
  std::optional<std::string> pending_version;
  if (auto control = app.states().try_get<UpdateControl>()) {
    std::lock_guard lock(control->pending_mutex);
    if (control->pending) pending_version = control->pending->update.version;
  }
  std::optional<std::string> found;
  {
    std::lock_guard lock(found_mutex);
    found = found_version;
  }
  if (found && (!pending_version || *pending_version != *found))
    emit_event(app, "app-update-failed", Json(*found));
  else if (!found)
    emit_event(app, "app-update-check-failed", Json(nullptr));
  return util::Err{std::move(text)};
}

util::Result<util::Unit, std::string> UpdateGlobals::check_and_download(shell::AppHandle& app, CheckGuard* guard) {
  auto control = app.states().get<UpdateControl>();
  if (control->installing.load()) return util::Unit{};

  // Every change of state happens under the guard, so a check that the loop
  // has abandoned leaves no trace.
  std::unique_lock<std::mutex> commit;
  auto begin_commit = [&]() -> bool {
    if (guard == nullptr) return true;
    commit = std::unique_lock(guard->mu);
    return !guard->abandoned;
  };
  auto end_commit = [&] {
    if (commit.owns_lock()) commit.unlock();
  };
  const std::atomic<bool>* cancel = guard ? &guard->cancel : nullptr;
  const util::Result<util::Unit, std::string> abandoned = util::Err{std::string("timed out")};

  auto updater = make_updater();
  util::Result<std::optional<shell::Update>, std::string> checked = util::Err{std::string()};
  if (updater) {
    checked = (*updater)->check(cancel);
  } else {
    checked = util::Err{std::move(updater).error()};
  }
  if (!begin_commit()) return abandoned;
  if (!checked) return check_failed(app, std::move(checked).error());

  if (!checked->has_value()) {
    if (!control->installing.load()) {
      std::lock_guard lock(control->pending_mutex);
      control->pending.reset();
      ready.store(false);
    }
    bool had_found = false;
    {
      std::lock_guard lock(found_mutex);
      had_found = found_version.has_value();
      found_version.reset();
    }
    if (had_found) emit_event(app, "app-update-withdrawn", Json(nullptr));
    status.store(static_cast<std::uint8_t>(UpdateStatus::on));
    failed.store(false);
    if (const auto path = update_attempt_path(app)) {
      std::error_code ec;
      fs::remove(*path, ec);
    }
    no_release.store(true);
    emit_event(app, "app-update-none", Json(nullptr));
    return util::Unit{};
  }

  shell::Update update = std::move(**checked);
  const std::string version = update.version;
  no_release.store(false);
  bool already_pending = false;
  {
    std::lock_guard lock(control->pending_mutex);
    already_pending = control->pending && control->pending->update.version == version;
  }
  if (already_pending) {
    set_status_unless_install_failed(UpdateStatus::on);
    failed.store(false);
    std::optional<std::string> previous;
    {
      std::lock_guard lock(found_mutex);
      previous = std::exchange(found_version, version);
    }
    if (!previous || *previous != version) emit_event(app, "app-update-ready", Json(version));
    return util::Unit{};
  }

  {
    std::lock_guard lock(found_mutex);
    found_version = version;
  }
  downloaded.store(0);
  total.store(0);
  if (status.load() == kStatusDownloadFailed) status.store(static_cast<std::uint8_t>(UpdateStatus::on));
  failed.store(false);
  emit_event(app, "app-update-found", Json(version));
  end_commit();

  LoopTime& time = *deps_.time;
  auto last_progress = time.now() - std::chrono::seconds(1);
  auto on_chunk = [&](std::size_t bytes, std::optional<std::uint64_t> announced) {
    if (!begin_commit()) {
      end_commit();
      return;
    }
    const std::uint64_t sum = downloaded.fetch_add(bytes) + bytes;
    if (announced) total.store(*announced);
    const auto now = time.now();
    if (now >= last_progress && now - last_progress >= kProgressInterval) {
      last_progress = now;
      Json p = Json::object();
      p["version"] = version;
      p["downloaded"] = sum;
      p["total"] = announced ? Json(*announced) : Json(nullptr);
      emit_event(app, "app-update-progress", p);
    }
    end_commit();
  };
  auto bytes = (*updater)->download(update, on_chunk, cancel);

  if (!begin_commit()) return abandoned;
  if (!bytes) {
    set_status_unless_install_failed(UpdateStatus::download_failed);
    failed.store(true);
    emit_event(app, "app-update-failed", Json(version));
    return util::Err{std::move(bytes).error()};
  }
  set_status_unless_install_failed(UpdateStatus::on);
  failed.store(false);
  if (auto parsed = platform::SemVer::parse(version)) {
    std::lock_guard lock(downloaded_version_mutex);
    downloaded_version = std::move(*parsed);
  }
  {
    std::lock_guard lock(control->pending_mutex);
    control->pending = std::make_shared<PendingUpdate>(PendingUpdate{std::move(update), std::move(bytes).value()});
  }
  ready.store(true);
  emit_event(app, "app-update-ready", Json(version));
  return util::Unit{};
}

}  // namespace tamrisk::app_update
