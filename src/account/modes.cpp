#include "account/modes.hpp"

#include <exception>
#include <string>

#include "account/auth.hpp"
#include "core/command_error.hpp"
#include "install/packages.hpp"
#include "library/catalog.hpp"
#include "platform/runtime.hpp"
#include "util/atomic_file.hpp"

namespace tamrisk::downloads {
namespace {

namespace fs = std::filesystem;
using util::Unit;

app::CommandError folder_unknown() { return {"folder", std::string(app::kNoDataFolderText)}; }

// Whether the path's metadata can be read (links followed).
bool metadata_readable(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// The marker is replaced whole through its temporary file, flushed before the
// rename, so a crash leaves the old marker or the new one, never a torn one.
std::error_code write_marker(const fs::path& marker, bool keep_login) {
  util::AtomicWriteOptions o;
  o.sync = true;
  o.mode = 0666;
  return util::write_file_atomic_via(marker, marker_temp_path(marker), keep_login ? kMarkerKeepLogin : kMarkerSignOut, o);
}

}  // namespace

app::CmdResult<fs::path> personal_downloads_dir(const std::optional<fs::path>& app_data) {
  if (!app_data) return util::Err{folder_unknown()};
  return *app_data / "PersonalDownloads";
}

app::CmdResult<fs::path> personal_session_marker_path(const std::optional<fs::path>& app_data) {
  if (!app_data) return util::Err{folder_unknown()};
  return *app_data / "personal-session.pending";
}

fs::path marker_temp_path(const fs::path& marker) {
  fs::path tmp = marker;
  tmp.replace_extension("preference.tmp");
  return tmp;
}

app::CmdResult<Unit> personal_cleanup_error(std::error_code ec) {
  if (ec) return app::fail("cleanup", "Не удалось завершить очистку личного аккаунта.");
  return Unit{};
}

app::CmdResult<Unit> temp_apps_cleanup_error(std::error_code ec) {
  if (ec) return app::fail("cleanup", "Не удалось удалить временные приложения. Повторите очистку.");
  return Unit{};
}

void DownloadControl::forget_folder() {
  std::lock_guard lock(folder_mutex);
  folder.reset();
}

app::CmdResult<Unit> cleanup_personal(const std::optional<fs::path>& app_data, DownloadControl& state,
                                      const IpatoolRunner& run) {
  auto marker = personal_session_marker_path(app_data);
  if (!marker) return util::Err{std::move(marker).error()};
  auto temp_apps = personal_downloads_dir(app_data);
  if (!temp_apps) return util::Err{std::move(temp_apps).error()};
  if (!state.personal_mode.load() && !metadata_readable(*marker)) return Unit{};

  state.stop.exchange(true);  // running downloads end; download preparation clears it again
  std::string content;
  // A marker that cannot be read counts as "personal": the session ends with a sign-out.
  const bool keep_login = !util::read_file(*marker, content, 64) && content == kMarkerKeepLogin;
  if (!keep_login) {
    auto info = run({"auth", "info"});
    if (!info) return util::Err{std::move(info).error()};
    const bool signed_out = !info->success && is_missing_keychain_account(info->output);
    if (!info->success && !signed_out)
      return app::fail("cleanup",
                       "Не удалось проверить выход из личного аккаунта. Разрешите доступ к связке ключей и повторите очистку.");
    if (!signed_out) {
      catalog::clear_cache();
      auto revoke = run({"auth", "revoke"});
      if (!revoke) return util::Err{std::move(revoke).error()};
      if (!revoke->success) return app::fail("cleanup", "Не удалось выйти из личного аккаунта. Повторите очистку.");
    }
  }
  // The folder goes before the marker: a failed removal leaves the marker, and
  // the next clean-up tries again.
  if (metadata_readable(*temp_apps)) {
    std::error_code ec;
    fs::remove_all(*temp_apps, ec);
    if (auto r = temp_apps_cleanup_error(ec); !r) return r;
  }
  if (metadata_readable(*marker)) {
    std::error_code ec;
    fs::remove(*marker, ec);
    if (auto r = personal_cleanup_error(ec); !r) return r;
  }
  state.forget_folder();
  state.personal_mode.store(false);
  return Unit{};
}

app::CmdResult<Unit> set_account_mode(const std::optional<fs::path>& app_data, DownloadControl& state,
                                      std::string_view mode, bool keep_login, const IpatoolRunner& run) {
  if (mode != "service" && mode != "personal") return app::fail("mode", "Неизвестный тип аккаунта.");
  auto guard = state.ensure_not_busy();
  if (!guard) return util::Err{std::move(guard).error()};
  bool personal = false;
  if (mode == "service") {
    if (auto r = cleanup_personal(app_data, state, run); !r) return r;
  } else {
    auto marker = personal_session_marker_path(app_data);
    if (!marker) return util::Err{std::move(marker).error()};
    std::error_code ec;
    ec = util::create_private_dirs(marker->parent_path());
    if (ec || write_marker(*marker, keep_login)) return app::fail("folder", "Не удалось подготовить личный сеанс.");
    personal = true;
  }
  if (state.personal_mode.exchange(personal) != personal) state.forget_folder();
  return Unit{};
}

app::CmdResult<Unit> DownloadControl::set_exit_choice(const std::optional<fs::path>& app_data, bool keep_login,
                                                      bool sign_in_running) {
  std::lock_guard lock(flags_mutex);
  if (transfer_open.load() || installing.load() || (operation_running->load() && !sign_in_running))
    return app::fail("busy", "Выбор выхода можно изменить после завершения операции.");
  auto marker = personal_session_marker_path(app_data);
  if (!marker) return util::Err{std::move(marker).error()};
  // The choice belongs to an open personal session only: no marker, no file.
  if (!metadata_readable(*marker)) return Unit{};
  if (write_marker(*marker, keep_login)) return app::fail("preference", "Не удалось сохранить выбор выхода. Попробуйте ещё раз.");
  return Unit{};
}

app::CmdResult<Unit> apple_logout(const std::optional<fs::path>& app_data, DownloadControl& state, bool delete_packages,
                                  const IpatoolRunner& run) {
  std::optional<OperationGuard> guard;
  {
    std::lock_guard lock(state.flags_mutex);
    if (state.operation_running->load() || state.installing.load() || state.transfer_open.load())
      return app::fail("busy", "Дождитесь завершения переноса.");
    bool expected = false;
    if (!state.operation_running->compare_exchange_strong(expected, true))
      return app::fail("busy", "Сначала остановите скачивание.");
    guard.emplace(state.operation_running);
  }
  if (delete_packages) {
    auto info = run({"auth", "info"});
    if (!info) return util::Err{std::move(info).error()};
    auto account = account_of(*info);
    if (!account) return util::Err{std::move(account).error()};
    if (!account->available || !account->email) {
      // A sign-in that is stored while the client cannot run names no account;
      // it is no sign-out, and the client says why it cannot run.
      if (const auto reason = info->success ? client_reason(info->output) : std::nullopt)
        return app::fail("account", "Клиент App Store не может работать, поэтому ничего не удалено: ни файлы, ни "
                                    "сохранённый вход. " + *reason + " Выйти, не удаляя файлы, можно и сейчас.");
      return app::fail("account", "Вход уже не действует. Файлы не удалены.");
    }
    if (!app_data) return app::fail("folder", "Не удалось найти пакеты.");
    auto task = platform::Runtime::get().spawn_blocking(
        [downloads = *app_data / "Downloads", email = *account->email] {
          return install::delete_account_files_blocking(downloads, email);
        });
    std::optional<app::CmdResult<std::size_t>> deleted;
    try {
      deleted.emplace(task.get());
    } catch (const std::exception&) {
      return app::fail("cleanup", "Удаление файлов прервано.");
    }
    if (!*deleted) return util::Err{std::move(*deleted).error()};
  }
  catalog::clear_cache();
  auto revoke = run({"auth", "revoke"});
  if (!revoke) return util::Err{std::move(revoke).error()};
  if (!revoke->success) {
    // The client tells why, when it knows: a retry does not help while that stays.
    if (const auto reason = client_reason(revoke->output))
      return app::fail("logout", "Не удалось удалить сохранённый вход. " + *reason);
    return app::fail("logout", "Не удалось удалить сохранённый вход. Попробуйте ещё раз.");
  }
  return Unit{};
}

const std::vector<app::Command>& mode_commands() {
  static const std::vector<app::Command> table = {
      {"set_account_mode", app::Runs::async,
       [](app::Call& c) {
         const auto mode = c.arg<std::string>("mode");
         const auto keep_login = c.arg<bool>("keepLogin");
         auto state = c.state<DownloadControl>("state");
         return app::answer(set_account_mode(c.app().app_data_dir(), *state, mode, keep_login),
                            [](Unit&&) { return Json(nullptr); });
       }},
      {"cleanup_personal_downloads", app::Runs::async,
       [](app::Call& c) {
         auto state = c.state<DownloadControl>("state");
         auto guard = state->ensure_not_busy();
         if (!guard) return app::fail_with(std::move(guard).error());
         return app::answer(cleanup_personal(c.app().app_data_dir(), *state), [](Unit&&) { return Json(nullptr); });
       }},
      {"set_logout_preference", app::Runs::sync,
       [](app::Call& c) {
         const auto keep_login = c.arg<bool>("keepLogin");
         auto auth = c.state<auth::AuthControl>("auth");
         auto state = c.state<DownloadControl>("downloads");
         return app::answer(auth::AuthControl::set_logout_preference(keep_login, c.app().app_data_dir(), *auth, *state),
                            [](Unit&&) { return Json(nullptr); });
       }},
      {"apple_logout", app::Runs::async,
       [](app::Call& c) {
         const auto delete_packages = c.arg<bool>("deletePackages");
         auto state = c.state<DownloadControl>("state");
         return app::answer(apple_logout(c.app().app_data_dir(), *state, delete_packages),
                            [](Unit&&) { return Json(nullptr); });
       }},
  };
  return table;
}

}  // namespace tamrisk::downloads
