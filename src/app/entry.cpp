#include "app/entry.hpp"

#include <signal.h>

#include <exception>
#include <string_view>

#include "platform/process.hpp"

namespace tamrisk::app {

Mode select_mode(const std::vector<std::string>& args) {
  if (args.size() < 2) return Mode::window;
  const std::string& first = args[1];
  if (first == std::string_view("--read-apps")) return Mode::read_apps;
  if (first == std::string_view("--read-icons")) return Mode::read_icons;
  return Mode::window;
}

const std::vector<std::string>& command_line() { return platform::command_line(); }

void panic_exit(const std::string& message) { platform::panic_exit(message); }

int run_entry(int argc, char** argv, const ChildModes& modes, const std::function<int()>& window_app) {
  // A write to a closed pipe must fail with an error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  platform::store_command_line(argc, argv);

  switch (select_mode(platform::command_line())) {
    case Mode::read_apps:
      if (modes.read_apps) modes.read_apps();
      return 0;
    case Mode::read_icons:
      if (modes.read_icons) modes.read_icons();
      return 0;
    case Mode::window:
      break;
  }
  try {
    return window_app();
  } catch (const std::exception& e) {
    panic_exit(e.what());
  } catch (...) {
    panic_exit("unknown failure");
  }
}

}  // namespace tamrisk::app
