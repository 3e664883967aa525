// Self-update as the rest of the program sees it: start and exit-time
// installation for the hooks, the update policy and the update-state header
// for the client of the maker's server, and the command table.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatcher.hpp"
#include "update/required.hpp"
#include "update/state.hpp"

namespace tamrisk::app_update {

// The last step of the setup hook: stores the handle, settles an earlier
// installation and starts the check loop where self-update is possible.
void init(shell::AppHandle& app);
// The run-event hook's exit step: installs a downloaded update that waits, or
// waits for one being installed. Blocks the calling thread meanwhile.
void install_on_exit(shell::AppHandle& app);

// Applies the update policy that one response of the maker's server carries
// in its headers; called for every response before its body is read.
void apply_server_update_policy(const platform::HttpHeaders& headers);
// The word sent as "X-Zembra-Update" with every request to the maker's server.
std::string update_header_value();

AppLocation app_location();
std::optional<std::filesystem::path> update_attempt_path(shell::AppHandle& app);
void write_update_attempt(shell::AppHandle& app, std::string_view version);

// `app_update_state`, `app_update_retry`, `app_update_now`.
const std::vector<app::Command>& update_commands();

}  // namespace tamrisk::app_update
