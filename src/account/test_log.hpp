// Redaction of the lines a user may copy when asking for help: the home
// folder, e-mail addresses and long tokens never leave the machine whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamrisk::test_log {

// The line with the home folder shortened to "~", each e-mail address cut to
// the first character of its local part ("i***@mail.ru") and every run of 24
// or more token characters holding a digit or a capital letter replaced by its
// length ("[40 симв.]"); so is the machine's hardware address, as the App
// Store client's twelve-digit "guid" or written in pairs ("[17 симв.]").
std::string redact_line(std::string_view line);
// The same with the home folder given (none: not replaced).
std::string redact_line_with_home(std::string_view line, const std::optional<std::string>& home);

}  // namespace tamrisk::test_log
