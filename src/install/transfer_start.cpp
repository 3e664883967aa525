#include "install/transfer_start.hpp"

#include "devices/udid.hpp"
#include "downloads/queue.hpp"
#include "install/packages.hpp"
#include "platform/uuid.hpp"

namespace tamrisk::downloads {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxRequests = 100;
constexpr std::size_t kFolderScanLimit = 100;

app::CmdResult<install::PackageEntry> installable_package(const std::optional<fs::path>& app_data,
                                                          DownloadControl& state, const DownloadRequest& request,
                                                          const IpatoolRunner& run) {
  auto queue = check_account_unchanged(state, run);
  if (!queue) return util::Err{std::move(queue).error()};
  if (!app_data) return app::fail("folder", "Не удалось найти пакеты.");
  const fs::path tree = *app_data / "Downloads";
  const bool personal = state.personal_mode.load();
  std::optional<fs::path> folder;
  {
    std::lock_guard lock(state.folder_mutex);
    folder = state.folder;
  }

  if (queue->saved_account) {
    auto found = install::package_filter_b(install::find_packages_for(tree, *queue->saved_account), request);
    if (!found)
      return app::fail("package_account",
                       "Сохранённый файл этого приложения не найден. Войдите в Apple ID, чтобы скачать его.");
    return std::move(*found);
  }

  std::vector<install::PackageEntry> candidates;
  if (folder) candidates = install::scan_packages(*folder, true, kFolderScanLimit);
  if (queue->recorded_email) {
    auto account = account_status(run);
    if (!account) return util::Err{std::move(account).error()};
    auto snapshot = account_snapshot_error(request.expected_account, AppOfRequest{request.bundle_id, request.app_store_id});
    if (snapshot) {
      const bool queue_fits = !queue->expected_account || account_matches(*queue->expected_account, *account);
      const bool phone_fits = !*snapshot || account_matches(**snapshot, *account);
      if (queue_fits && phone_fits)
        install::package_filter_a(install::find_packages_for(tree, *queue->recorded_email), candidates);
    }
  }
  auto chosen = install::package_filter_c(candidates, request, *queue, personal);
  if (!chosen)
    return app::fail("package_account",
                     "Копия для выбранного аккаунта не найдена. Скачайте приложение под текущим аккаунтом; чужие и "
                     "неизвестные копии автоматически не подставляются.");
  return std::move(*chosen);
}

}  // namespace

app::CmdResult<std::string> transfer_begin(const std::optional<fs::path>& app_data, DownloadControl& state,
                                           const std::string& action, const std::string& udid,
                                           const std::vector<DownloadRequest>& requests, const IpatoolRunner& run) {
  if ((action != "download" && action != "install") || !devices::is_valid_udid(udid) || requests.empty() ||
      requests.size() > kMaxRequests)
    return app::fail("invalid", "Выберите телефон и от 1 до 100 приложений.");
  for (const auto& r : requests) {
    if (r.bundle_id.empty() || r.app_store_id.empty()) return app::fail("invalid", "У приложения отсутствует App Store ID.");
    if (!validate_download_request(r)) return app::fail("invalid", "Некорректные данные приложения или версии.");
    if (action == "install") {
      auto found = installable_package(app_data, state, r, run);
      if (!found) return util::Err{std::move(found).error()};
    }
  }
  auto id = platform::uuid_v4();
  if (!id) return app::fail("invalid", "Не удалось начать перенос. Повторите.");
  return std::move(*id);
}

app::CmdResult<fs::path> package_for_install(const std::optional<fs::path>& app_data, DownloadControl& state,
                                             const DownloadRequest& request, const IpatoolRunner& run) {
  auto found = installable_package(app_data, state, request, run);
  if (!found) return util::Err{std::move(found).error()};
  return std::move(found->ipa);
}

const std::vector<app::Command>& transfer_commands() {
  static const std::vector<app::Command> table = {
      {"transfer_begin", app::Runs::async,
       [](app::Call& c) {
         const auto action = c.arg<std::string>("action");
         const auto udid = c.arg<std::string>("udid");
         const auto requests = c.arg<std::vector<DownloadRequest>>("requests");
         (void)c.arg<std::optional<std::string>>("attempt");  // journaled by the front end, not checked here
         auto state = c.state<DownloadControl>("downloads");
         return app::answer(transfer_begin(c.app().app_data_dir(), *state, action, udid, requests));
       }},
  };
  return table;
}

}  // namespace tamrisk::downloads
