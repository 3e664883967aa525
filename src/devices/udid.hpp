// The identifier of a phone as the device tools print it, and the one check
// every command and child mode applies before a UDID goes anywhere near a
// program's argument list.
#pragma once

#include <string_view>

#include "core/command_error.hpp"

namespace tamrisk::devices {

// Exactly 25 or 40 characters, each an ASCII hexadecimal digit (either case)
// or "-", not trimmed. A leading "-" is refused as well: the identifier is
// passed to programs as an argument and must never read as an option.
bool is_valid_udid(std::string_view udid);

// {"invalid_device", "Некорректный идентификатор iPhone."}
app::CommandError invalid_device_error();

}  // namespace tamrisk::devices
