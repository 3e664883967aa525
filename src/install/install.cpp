#include "install/install.hpp"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <future>
#include <memory>
#include <thread>

#include "core/tool_lookup.hpp"
#include "devices/devices.hpp"
#include "devices/tool_runner.hpp"
#include "downloads/verify.hpp"
#include "history/live.hpp"
#include "history/text.hpp"
#include "install/counts.hpp"
#include "install/installer_form.hpp"
#include "install/packages.hpp"
#include "install/presence.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "update/required.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tamrisk::install {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kQueueStopped = "Очередь остановлена.";
constexpr const char* kWaitStopped =
    "Ожидание установки остановлено. Операция на iPhone могла продолжиться; проверьте телефон перед повтором.";

// Gives the installation-running flag back on every way out.
class RunningFlag {
 public:
  explicit RunningFlag(std::atomic<bool>& flag) : flag_(flag) {}
  ~RunningFlag() { flag_.exchange(false, std::memory_order_seq_cst); }
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;

 private:
  std::atomic<bool>& flag_;
};

InstallResult failure(std::string code, std::string message, std::optional<std::string> detail = std::nullopt) {
  InstallResult r = outcome("error", std::move(message));
  r.code = std::move(code);
  r.detail = std::move(detail);
  return r;
}

// One output stream of the installer, read on a task of its own.
std::future<InstallOutput> start_reader(platform::UniqueFd pipe, shell::AppHandle& app, std::string bundle_id) {
  auto promise = std::make_shared<std::promise<InstallOutput>>();
  auto future = promise->get_future();
  platform::Runtime::get().spawn(
      platform::Task([promise, pipe = std::make_shared<platform::UniqueFd>(std::move(pipe)), &app,
                      bundle_id = std::move(bundle_id)]() mutable {
        try {
          promise->set_value(read_install_output(std::move(*pipe), app, bundle_id));
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      }));
  return future;
}

// What a reader collected; a reader that failed gives nothing.
InstallOutput collected(std::future<InstallOutput>& reader) {
  try {
    return reader.get();
  } catch (const std::exception&) {
    return {};
  }
}

bool ends_with_personal_folder(const fs::path& package) {
  std::vector<fs::path> parts(package.begin(), package.end());
  if (parts.size() < 3) return false;
  const fs::path& third = parts[parts.size() - 3];
  return third == "PersonalDownloads";
}

bool remove_if_present(const fs::path& p) { return ::unlink(p.c_str()) == 0 || errno == ENOENT; }

}  // namespace

Json InstallResult::serialize() const {
  Json out = Json::object();
  out["status"] = status;
  out["message"] = message;
  if (code) out["code"] = *code;
  if (detail) out["detail"] = *detail;
  if (started) out["started"] = true;
  return out;
}

InstallResult outcome(std::string status, std::string message) {
  InstallResult r;
  r.status = std::move(status);
  r.message = std::move(message);
  return r;
}

bool remove_temporary_package(const fs::path& package, bool personal_mode) {
  if (!personal_mode || !ends_with_personal_folder(package)) return true;
  if (!remove_if_present(package)) return false;
  auto sidecar = package;
  sidecar.replace_extension("json");
  return remove_if_present(sidecar);
}

ConnectionState probe_connection(const std::string& udid, std::chrono::milliseconds retry) {
  std::optional<std::string> first_unknown;
  bool all_disconnected = true;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) std::this_thread::sleep_until(Clock::now() + retry);
    auto list = devices::read_device_list();
    if (!list) {
      all_disconnected = false;
      if (!first_unknown) first_unknown = "UsbListNotRead";
      continue;
    }
    bool listed = false;
    std::string_view rest = *list;
    while (!rest.empty() && !listed) {
      const auto nl = rest.find('\n');
      const auto line = util::trim_white_space(rest.substr(0, nl));
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!devices::is_valid_udid(line) || line.size() != udid.size()) continue;
      listed = std::equal(line.begin(), line.end(), udid.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
      });
    }
    if (!listed) continue;  // this pass saw the phone missing
    if (devices::run_tool("ideviceinfo", {"-u", udid, "-k", "DeviceClass"})) return {ConnectionState::connected, {}};
    all_disconnected = false;
    if (!first_unknown) first_unknown = "PhoneListedNoLockdown";
  }
  if (all_disconnected) return {ConnectionState::disconnected, {}};
  return {ConnectionState::unknown, first_unknown.value_or("UsbListNotRead")};
}

app::CmdResult<InstallResult> install_package(shell::AppHandle& app, const fs::path& package,
                                              const downloads::DownloadRequest& request, const std::string& udid,
                                              downloads::DownloadControl& downloads, const std::atomic<bool>& stop,
                                              std::atomic<bool>& started, const AccountCheck& account_check,
                                              const InstallTimings& timings) {
  // The flag is taken before the account is checked, so the account cannot
  // change between the check and the installation.
  bool expected = false;
  if (!downloads.installing.compare_exchange_strong(expected, true, std::memory_order_seq_cst))
    return app::fail("busy", "Дождитесь завершения другой операции.");
  RunningFlag running(downloads.installing);

  if (account_check) {
    if (auto checked = account_check(downloads); !checked) return util::Err{std::move(checked).error()};
  }
  if (!devices::is_valid_udid(udid) || !is_app_store_id(request.app_store_id))
    return app::fail("invalid", "Некорректное устройство или пакет.");
  if (stop.load()) return outcome("cancelled", kQueueStopped);

  const std::string& bundle_id = request.bundle_id;
  emit_progress(app, bundle_id, Phase::verify, std::nullopt);
  const bool personal = downloads.personal_mode.load();

  auto verified = platform::Runtime::get().spawn_blocking(
      [path = package.string(), req = request] { return downloads::verify_blocking(path, req); });
  try {
    auto result = verified.get();
    if (!result) return app::fail("verify", result.error());
  } catch (const std::exception&) {
    return app::fail("verify", "Проверка пакета прервана.");
  }

  auto present = devices::query_app_presence(udid, bundle_id);
  if (!present) return util::Err{std::move(present).error()};
  if (*present) {
    // One sighting can be a phone that is still finishing an earlier step.
    std::this_thread::sleep_until(Clock::now() + timings.presence_retry);
    present = devices::query_app_presence(udid, bundle_id);
    if (!present) return util::Err{std::move(present).error()};
    if (*present) {
      if (remove_temporary_package(package, personal))
        return outcome("skipped",
                       "Установка не выполнялась: приложение дважды найдено на этом iPhone. Оставили текущую версию.");
      return outcome("skipped",
                     "Приложение уже есть на iPhone. Временный файл не удалён; завершите очистку перед выходом.");
    }
  }
  if (stop.load()) return outcome("cancelled", kQueueStopped);

  const auto program = process::find_tool("ideviceinstaller");
  if (!program) return app::fail("tool", "Не найден ideviceinstaller.");
  if (auto required = app_update::update_required_message()) return util::Err{std::move(*required)};

  platform::SpawnSpec plan;
  plan.program = *program;
  plan.args = install_arguments(installer_form(*program), udid, package.string());
  auto spawned = downloads::install_start_error(platform::Child::spawn(plan));
  if (!spawned) return util::Err{std::move(spawned).error()};
  platform::Child child = std::move(spawned).value();
  started.store(true);
  history::note_item_status(app, bundle_id, "installing", udid);

  auto out_reader = start_reader(child.take_stdout(), app, bundle_id);
  auto err_reader = start_reader(child.take_stderr(), app, bundle_id);

  if (timings.installer_started) timings.installer_started();
  const auto begin = Clock::now();
  std::optional<platform::ExitStatus> status;
  for (;;) {
    if (stop.load() || Clock::now() - begin >= timings.limit) {
      child.kill();
      (void)child.wait();
      (void)collected(out_reader);
      (void)collected(err_reader);
      if (stop.load()) return outcome("cancelled", kWaitStopped);
      return failure("not_confirmed", kWaitStopped);
    }
    auto polled = child.try_wait();
    if (!polled) return app::fail("install", "Не удалось получить результат установки. Проверьте iPhone.");
    if (polled->has_value()) {
      status = **polled;
      break;
    }
    std::this_thread::sleep_for(timings.poll);
  }

  const InstallOutput out = collected(out_reader);
  const InstallOutput err = collected(err_reader);
  const std::string output = out.captured + err.captured;

  // The installer exits with 0 also when the upload failed or the phone went
  // away, so an exit with 0 proves nothing by itself: the phone's own list
  // decides whether the application arrived.
  if (status->success()) {
    emit_progress(app, bundle_id, Phase::confirm, std::nullopt);
    for (int attempt = 1;; ++attempt) {
      auto seen = devices::query_app_presence(udid, bundle_id);
      if (seen && *seen) break;  // a failed check counts as absent
      if (stop.load()) return outcome("cancelled", "Проверка результата остановлена. Проверьте iPhone.");
      if (attempt == 4)
        return failure("install_not_verified",
                       "Установку не подтвердили: приложения нет в актуальном списке iPhone. Повторите попытку или "
                       "проверьте телефон.");
      std::this_thread::sleep_until(Clock::now() + timings.presence_retry);
    }
    (void)record_installation(app, request.app_store_id);  // a lost count never changes the outcome
    if (remove_temporary_package(package, personal))
      return outcome("installed", "Установлено: приложение подтверждено на выбранном iPhone.");
    return outcome("installed",
                   "Установлено: приложение подтверждено на iPhone. Временный файл не удалён; завершите очистку перед "
                   "выходом.");
  }

  const std::string text = util::utf8_lossy(output);
  const ConnectionState state = probe_connection(udid, timings.probe_retry);
  const Classification c = classify_error(text, state);
  std::string detail;
  switch (state.kind) {
    case ConnectionState::connected: detail = text; break;
    case ConnectionState::disconnected: detail = "PhoneNotInUsbList " + text; break;
    case ConnectionState::unknown: detail = state.reason + " " + text; break;
  }
  return failure(c.code, c.message, text::clean_line(detail, udid));
}

app::CmdResult<InstallResult> install_app(shell::AppHandle& app, downloads::DownloadControl& downloads,
                                          InstallControl& control, const downloads::DownloadRequest& request,
                                          const std::string& udid, const fs::path& package,
                                          const AccountCheck& account_check, const InstallTimings& timings) {
  if (auto required = app_update::update_required_message()) return util::Err{std::move(*required)};
  std::atomic<bool> started{false};
  auto result = install_package(app, package, request, udid, downloads, control.stop, started, account_check, timings);
  if (!result) return result;
  result->started = started.load();
  return result;
}

}  // namespace tamrisk::install
