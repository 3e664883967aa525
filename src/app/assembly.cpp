#include "app/assembly.hpp"

#include <memory>

#include "account/downloads.hpp"
#include "app/app_update/update_control.hpp"
#include "app/shell_commands.hpp"
#include "devices/install.hpp"

namespace tamrisk::app {

void register_states(shell::States& states) {
  states.manage(std::make_shared<downloads::DownloadControl>());
  states.manage(std::make_shared<install::InstallControl>());
  states.manage(std::make_shared<app_update::UpdateControl>());
}

void register_commands(Dispatcher& dispatcher) {
  dispatcher.add(shell_commands());
  dispatcher.add(downloads::download_commands());
  dispatcher.add(install::install_commands());
}

ChildModes child_modes() { return {}; }

}  // namespace tamrisk::app
