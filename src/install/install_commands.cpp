#include "install/install_commands.hpp"

#include <optional>
#include <string>

#include "account/downloads.hpp"
#include "install/counts.hpp"
#include "install/install.hpp"
#include "install/packages.hpp"

namespace tamrisk::install {

const std::vector<app::Command>& install_commands() {
  static const std::vector<app::Command> table = {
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
