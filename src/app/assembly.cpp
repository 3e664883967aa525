#include "app/assembly.hpp"

#include <memory>

#include "app/app_update/app_update.hpp"
#include "app/app_update/update_control.hpp"
#include "app/shell_commands.hpp"

namespace tamrisk::app {

void register_states(shell::States& states) {
  states.manage(std::make_shared<app_update::UpdateControl>());
}

void register_commands(Dispatcher& dispatcher) {
  dispatcher.add(shell_commands());
  dispatcher.add(app_update::update_commands());
}

ChildModes child_modes() { return {}; }

}  // namespace tamrisk::app
