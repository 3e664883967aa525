// The device commands of the front end.
#pragma once

#include <vector>

#include "core/dispatcher.hpp"

namespace tamrisk::devices {

const std::vector<app::Command>& device_commands();

}  // namespace tamrisk::devices
