// The maker's server can demand a newer version of the program; while it does,
// installations and downloads refuse to start.
#pragma once

#include <atomic>
#include <optional>

#include "core/command_error.hpp"

namespace tamrisk::app_update {

// The required flag of the update globals (sequentially consistent accesses).
std::atomic<bool>& required_flag();

// The "update_required" refusal while the flag is set; nothing otherwise.
std::optional<app::CommandError> update_required_message();

}  // namespace tamrisk::app_update
