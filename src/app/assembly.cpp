#include "app/assembly.hpp"

#include <memory>

#include "account/auth.hpp"
#include "account/auth_session.hpp"
#include "account/keyboard.hpp"
#include "account/login_prepare.hpp"
#include "account/modes.hpp"
#include "app/shell_commands.hpp"
#include "devices/device_commands.hpp"
#include "devices/device_watch.hpp"
#include "devices/icons.hpp"
#include "devices/read_apps.hpp"
#include "downloads/appstore_client.hpp"
#include "downloads/availability.hpp"
#include "downloads/downloads.hpp"
#include "downloads/fetch.hpp"
#include "downloads/queue.hpp"
#include "downloads/version_checks.hpp"
#include "history/commands.hpp"
#include "history/control.hpp"
#include "install/install.hpp"
#include "install/install_commands.hpp"
#include "install/transfer_start.hpp"
#include "library/app_icons.hpp"
#include "library/catalog.hpp"
#include "library/catalog_check.hpp"
#include "library/library.hpp"
#include "update/control.hpp"
#include "update/update.hpp"

namespace tamrisk::app {

void register_states(shell::States& states) {
  states.manage(std::make_shared<library::LibraryControl>());
  states.manage(std::make_shared<store::StoreControl>());
  states.manage(std::make_shared<downloads::DownloadControl>());
  states.manage(std::make_shared<device_watch::DeviceWatch>());
  states.manage(std::make_shared<auth::AuthControl>());
  auto prepare = std::make_shared<login_prepare::PrepareControl>();
  states.manage(prepare);
  states.manage(std::make_shared<app_update::BundleWriter>(login_prepare::bundle_writer(prepare)));
  states.manage(std::make_shared<install::InstallControl>());
  states.manage(std::make_shared<history::HistoryControl>());
  states.manage(std::make_shared<app_update::UpdateControl>());
}

void register_commands(Dispatcher& dispatcher) {
  dispatcher.add(shell_commands());
  dispatcher.add(app_update::update_commands());
  dispatcher.add(devices::device_commands());
  dispatcher.add(downloads::download_commands());
  dispatcher.add(downloads::account_commands());
  dispatcher.add(downloads::mode_commands());
  dispatcher.add(downloads::check_commands());
  dispatcher.add(downloads::queue_commands());
  dispatcher.add(downloads::fetch_commands());
  dispatcher.add(downloads::transfer_commands());
  dispatcher.add(login_prepare::prepare_commands());
  dispatcher.add(auth::login_commands());
  dispatcher.add(keyboard::keyboard_commands());
  dispatcher.add(install::install_commands());
  dispatcher.add(library::library_commands());
  dispatcher.add(store::store_commands());
  dispatcher.add(history::history_commands());
  dispatcher.add(catalog::catalog_commands());
  dispatcher.add(catalog::check_commands());
}

std::vector<shell::UriScheme> uri_schemes() { return {{"appicon", app_icons::appicon_protocol}}; }

ChildModes child_modes() { return {computer_info::read_apps_child, icons::read_icons_child}; }

}  // namespace tamrisk::app
