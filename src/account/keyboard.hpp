// The name of the keyboard layout selected on the computer, shown beside the
// sign-in fields so that a password typed in the wrong layout is noticed.
// Read from X11 XKB: the name of the active group ("English (US)",
// "Russian"). Without an X display there is no name.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/dispatcher.hpp"

namespace tamrisk::keyboard {

// The active layout's name, or none. Runs on the main thread.
std::optional<std::string> current_input_source_name();

// Command: keyboard_layout (a text or null; never fails).
const std::vector<app::Command>& keyboard_commands();

}  // namespace tamrisk::keyboard
