// Commands of the application shell whose bodies live with the dispatcher.
#pragma once

#include <vector>

#include "core/dispatcher.hpp"

namespace tamrisk::app {

const std::vector<Command>& shell_commands();

// Test builds only: a command that emits an event, so the window tests can
// watch one reach the page.
const std::vector<Command>& shell_test_commands();

}  // namespace tamrisk::app
