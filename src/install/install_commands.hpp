// The installation commands of the front end: prepare_installation,
// cancel_installation, list_install_packages, delete_install_packages,
// installation_counts.
#pragma once

#include <vector>

#include "core/dispatcher.hpp"

namespace tamrisk::install {

const std::vector<app::Command>& install_commands();

}  // namespace tamrisk::install
