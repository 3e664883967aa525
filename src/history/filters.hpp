// What the journal keeps of what it is told: sign-in events it has names for,
// recorded items that are well formed and final, and steps it has names for.
#pragma once

#include <string_view>
#include <vector>

#include "history/inputs.hpp"
#include "history/records.hpp"
#include "util/json.hpp"

namespace tamrisk::history {

// The events whose name is one of the known sign-in events, in order.
std::vector<LoginEvent> filter_login_trail(const std::vector<LoginEvent>& trail);

// The trail kept with an attempt: the known events; of more than 60, the
// first 10 and the last 50.
std::vector<LoginEvent> apply_login_trail(const std::vector<LoginEvent>& trail);

// The recorded items worth journaling: a well-formed bundle id, a final
// status, and the first of several whose bundle ids are equal lower-cased; at
// most 500 kept.
std::vector<ItemInput> account_skipped_closure(std::vector<ItemInput> items);

// One of "file", "check", "verify", "install", "download", "download_pinned".
bool is_file_or_download_step(std::string_view name);

// The steps with a known name as payload objects {"step","at","ok"} with
// "stopped": true only on a stopped step.
Json step_payloads(const std::vector<Step>& steps);

// Bundle ids of 1 to 255 ASCII letters, digits, ".", "_" and "-".
bool valid_bundle_id(std::string_view id);
// Error codes: 2 to 48 bytes, a lower-case letter, then lower-case letters,
// digits and "_".
bool valid_code(std::string_view code);
// "crashed", "app_closed", "user_stopped" or "queue_halted".
bool is_stop_code(std::string_view code);
// App Store ids: 1 to 20 digits, the first not "0".
bool valid_app_store_id(std::string_view id);

}  // namespace tamrisk::history
