#include "install/install_commands.hpp"

#include <optional>
#include <string>

#include "devices/udid.hpp"
#include "downloads/downloads.hpp"
#include "downloads/queue.hpp"
#include "install/counts.hpp"
#include "install/install.hpp"
#include "install/packages.hpp"
#include "install/transfer_start.hpp"
#include "update/required.hpp"

namespace tamrisk::install {
namespace {

app::CmdResult<util::Unit> queue_account_unchanged(downloads::DownloadControl& downloads) {
  auto queue = downloads::check_account_unchanged(downloads);
  if (!queue) return util::Err{std::move(queue).error()};
  return util::Unit{};
}

// install_app: the transfer queue names the package of the request; the body
// checks the account again once it holds the installation-running flag.
app::Reply install_app_command(app::Call& c) {
  (void)c.arg<std::string>("queueId");  // required, though nothing reads it back
  const auto request = c.arg<downloads::DownloadRequest>("request");
  const auto udid = c.arg<std::string>("udid");
  auto downloads = c.state<downloads::DownloadControl>("downloads");
  auto control = c.state<InstallControl>("state");
  if (auto required = app_update::update_required_message()) return app::fail_with(std::move(*required));
  if (!devices::is_valid_udid(udid) || !is_app_store_id(request.app_store_id))
    return app::fail_with({"invalid", "Некорректное устройство или пакет."});
  auto package = downloads::package_for_install(c.app().app_data_dir(), *downloads, request);
  if (!package) return app::fail_with(std::move(package).error());
  return app::answer(install_app(c.app(), *downloads, *control, request, udid, *package, queue_account_unchanged),
                     [](InstallResult&& r) { return r.serialize(); });
}

}  // namespace

const std::vector<app::Command>& install_commands() {
  static const std::vector<app::Command> table = {
      {"install_app", app::Runs::async, install_app_command},
      {"prepare_installation", app::Runs::sync,
       [](app::Call& c) {
         c.state<InstallControl>("state")->stop.exchange(false, std::memory_order_seq_cst);
         return app::ok();
       }},
      {"cancel_installation", app::Runs::sync,
       [](app::Call& c) {
         c.state<InstallControl>("state")->stop.exchange(true, std::memory_order_seq_cst);
         return app::ok();
       }},
      {"list_install_packages", app::Runs::async,
       [](app::Call& c) { return app::answer(list_packages(c.app().app_data_dir()), serialize_packages); }},
      {"delete_install_packages", app::Runs::async,
       [](app::Call& c) {
         const auto bundle_id = c.arg<std::string>("bundleId");
         const auto app_store_id = c.arg<std::string>("appStoreId");
         const auto account = c.arg<std::optional<std::string>>("account");
         auto downloads = c.state<downloads::DownloadControl>("downloads");
         return app::answer(delete_packages(c.app().app_data_dir(), *downloads, bundle_id, app_store_id, account),
                            serialize_packages);
       }},
      {"installation_counts", app::Runs::sync,
       [](app::Call& c) {
         auto counts = installation_counts(c.app());
         if (!counts) return app::fail_text(counts.error());
         Json out = Json::object();
         for (const auto& [id, n] : *counts) out[id] = n;
         return app::ok(std::move(out));
       }},
  };
  return table;
}

}  // namespace tamrisk::install
