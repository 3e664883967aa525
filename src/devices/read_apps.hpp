// The child mode "--read-apps": the window process starts its own executable
// this way to read a phone's installed applications and placeholders through
// the installation proxy, and gets them as an XML property list on standard
// output. A child writes nothing else anywhere, never touches the window
// toolkit, and tells its outcome by its exit code alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrisk::computer_info {

// Exit codes of both child modes.
enum class ChildModeExit : int {
  written = 0,        // the output was written in full
  unreadable = 1,     // the phone cannot be read
  bad_arguments = 2,  // wrong arguments
  output_failed = 3,  // writing standard output failed
};

inline constexpr std::size_t kMaxAppListBytes = 16u * 1024u * 1024u;

// Ends the process at once with `code`.
[[noreturn]] void exit_child(ChildModeExit code);

// The arguments after the mode switch; nothing when one is not valid UTF-8.
std::optional<std::vector<std::string>> child_arguments();

// Writes all of `bytes` to standard output; false on an error (a closed pipe
// gives one: the process ignores SIGPIPE).
bool write_stdout(std::string_view bytes);

// The lookup options sent to the installation proxy, as an XML property list.
std::string_view lookup_options_xml();

// Reads the phone's application list as XML through the device libraries.
// Nothing when the phone cannot be read; everything opened is released first.
std::optional<std::string> read_app_list(std::string_view udid);

// Entry of "--read-apps UDID": returns when the list was written, exits with
// 1, 2 or 3 otherwise.
void read_apps_child();

}  // namespace tamrisk::computer_info
