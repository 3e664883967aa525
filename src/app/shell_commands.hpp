// Commands of the application shell whose bodies live with the dispatcher.
#pragma once

#include <vector>

#include "app/dispatcher.hpp"

namespace tamrisk::app {

const std::vector<Command>& shell_commands();

}  // namespace tamrisk::app
