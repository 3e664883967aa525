// Installing a downloaded update: at once on request, or when the application exits.
#include <cstdio>
#include <exception>
#include <thread>

#include "platform/runtime.hpp"
#include "shell/window_state.hpp"
#include "update/state.hpp"

namespace tamrisk::app_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kExitWaitStep = 100ms;
constexpr std::int64_t kExitWaitWholeSeconds = 119;
constexpr std::uint8_t kStatusInstallFailed = static_cast<std::uint8_t>(UpdateStatus::install_failed);

void report(const char* prefix, const std::string& text) {
  std::fprintf(stderr, "%s%s\n", prefix, text.c_str());
  std::fflush(stderr);
}

std::shared_ptr<PendingUpdate> take_pending(UpdateControl& control) {
  std::lock_guard lock(control.pending_mutex);
  return std::exchange(control.pending, nullptr);
}

}  // namespace

util::Result<fs::path, InstallFailure> UpdateGlobals::install_update_blocking(PendingUpdate update) {
  auto updater = make_updater();
  if (!updater) return util::Err{InstallFailure{std::move(updater).error(), std::move(update)}};
  if (auto v = (*updater)->verify(update.update, update.bytes); !v)
    return util::Err{InstallFailure{std::move(v).error(), std::move(update)}};
  auto installed = (*updater)->install(update.update, update.bytes);
  if (!installed) return util::Err{InstallFailure{std::move(installed).error(), std::move(update)}};
  return std::move(installed).value();
}

util::Result<fs::path, std::string> UpdateGlobals::install_now(shell::AppHandle& app) {
  auto control = app.states().get<UpdateControl>();
  if (control->busy.load()) return util::Err{std::string("Дождитесь окончания переноса")};
  if (control->installing.exchange(true)) return util::Err{std::string("Обновление уже устанавливается")};
  auto taken = take_pending(*control);
  if (!taken) {
    control->installing.store(false);
    return util::Err{std::string("Обновление ещё загружается")};
  }

  if (auto window = app.window("main")) window_state::save(app, *window);
  write_update_attempt(app, taken->update.version);
  // The sign-in preparation must not write into the bundle being swapped.
  auto writer = app.states().try_get<BundleWriter>();
  if (writer) writer->pause();
  // After a failed installation the program goes on: so does the preparation.
  const auto resume_prepare = [&writer] {
    if (writer) writer->resume();
  };

  std::optional<util::Result<fs::path, InstallFailure>> result;
  std::string abnormal;
  try {
    result.emplace(platform::Runtime::get()
                       .spawn_blocking([this, update = std::move(*taken)]() mutable {
                         if (deps_.install_pause.count() > 0) std::this_thread::sleep_for(deps_.install_pause);
                         return install_update_blocking(std::move(update));
                       })
                       .get());
  } catch (const std::exception& e) {
    abnormal = e.what();
  } catch (...) {
    abnormal = "installation task ended abnormally";
  }
  control->installing.store(false);

  if (!result) {
    // The update went down with the task.
    ready.store(false);
    status.store(kStatusInstallFailed);
    report("Update install failed: ", abnormal);
    resume_prepare();
    return util::Err{std::string("Не удалось установить обновление")};
  }
  if (*result) return std::move(*result).value();

  InstallFailure failure = std::move(*result).error();
  {
    // A download that completed meanwhile stays pending in place of this one.
    std::lock_guard lock(control->pending_mutex);
    if (!control->pending) control->pending = std::make_shared<PendingUpdate>(std::move(failure.update));
  }
  status.store(kStatusInstallFailed);
  report("Update install failed: ", failure.text);
  resume_prepare();
  return util::Err{std::string("Не удалось установить обновление")};
}

void UpdateGlobals::install_on_exit(shell::AppHandle& app) {
  auto control = app.states().try_get<UpdateControl>();
  if (!control) return;
  LoopTime& time = *deps_.time;
  if (control->installing.exchange(true)) {
    // An installation of `app_update_now` is under way: let it finish.
    const auto begin = time.now();
    while (control->installing.load()) {
      if (std::chrono::duration_cast<std::chrono::seconds>(time.now() - begin).count() > kExitWaitWholeSeconds) break;
      time.sleep_until(time.now() + kExitWaitStep);
    }
    return;
  }
  if (control->busy.load()) return;
  if (app_location() != AppLocation::none) return;
  auto taken = take_pending(*control);
  if (!taken) return;
  write_update_attempt(app, taken->update.version);
  auto result = install_update_blocking(std::move(*taken));
  if (!result) report("Update install on quit failed: ", result.error().text);
}

}  // namespace tamrisk::app_update
