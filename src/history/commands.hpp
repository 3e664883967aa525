// The history commands of the front end, registered from one table.
#pragma once

#include <vector>

#include "core/dispatcher.hpp"

namespace tamrisk::history {

const std::vector<app::Command>& history_commands();

}  // namespace tamrisk::history
