// The live transfer attempts of the history, as other subsystems report to them.
#pragma once

#include <string_view>

#include "shell/app_handle.hpp"

namespace tamrisk::history {

// Sets every live item of `bundle_id` that is "pending", "downloading" or
// "installing" to `status`. Without live attempts there is nothing to mark.
void note_item_status(shell::AppHandle& app, std::string_view bundle_id, std::string_view status);

}  // namespace tamrisk::history
