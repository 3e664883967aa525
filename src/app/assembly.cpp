#include "app/assembly.hpp"

#include <memory>

#include "app/app_update/update_control.hpp"
#include "app/shell_commands.hpp"

namespace tamrisk::app {

void register_states(shell::States& states) {
  states.manage(std::make_shared<app_update::UpdateControl>());
}

void register_commands(Dispatcher& dispatcher) {
  dispatcher.add(shell_commands());
}

std::vector<shell::UriScheme> uri_schemes() { return {}; }

ChildModes child_modes() { return {}; }

}  // namespace tamrisk::app
