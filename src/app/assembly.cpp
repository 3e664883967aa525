#include "app/assembly.hpp"

#include <memory>

#include "app/app_update/app_update.hpp"
#include "app/app_update/update_control.hpp"
#include "app/shell_commands.hpp"
#include "devices/computer_info.hpp"
#include "devices/device_commands.hpp"
#include "devices/device_watch.hpp"
#include "devices/icons.hpp"

namespace tamrisk::app {

void register_states(shell::States& states) {
  // 1-3: LibraryControl, StoreControl, DownloadControl.
  states.manage(std::make_shared<device_watch::DeviceWatch>());
  // 5-8: AuthControl, PrepareControl, InstallControl, HistoryControl.
  states.manage(std::make_shared<app_update::UpdateControl>());
}

void register_commands(Dispatcher& dispatcher) {
  dispatcher.add(shell_commands());
  dispatcher.add(app_update::update_commands());
  dispatcher.add(devices::device_commands());
}

ChildModes child_modes() { return {computer_info::read_apps_child, icons::read_icons_child}; }

}  // namespace tamrisk::app
