// The process entry shared by the window program and the test tools: SIGPIPE
// ignored, the child-mode switch on the first argument, and exit status 101
// with one message on standard error for a failure that ends start-up.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tamrisk::app {

enum class Mode { window, read_apps, read_icons };

// Exact-byte comparison of the first argument after the program path with the
// two switches; anything else (other case, "=" forms, extra spaces, a switch in
// second place) is the window application.
Mode select_mode(const std::vector<std::string>& args);

// The command line as the process received it (program path first).
const std::vector<std::string>& command_line();

struct ChildModes {
  std::function<void()> read_apps;   // returns on success, exits with its own code otherwise
  std::function<void()> read_icons;
};

// Runs the process: a child mode, or `window_app` (whose result is the exit
// status). An exception that escapes `window_app` ends the process with 101.
int run_entry(int argc, char** argv, const ChildModes& modes, const std::function<int()>& window_app);

// Ends the process at once with status 101 after `message` on standard error.
[[noreturn]] void panic_exit(const std::string& message);

}  // namespace tamrisk::app
