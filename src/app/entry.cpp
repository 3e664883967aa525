#include "app/entry.hpp"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

namespace tamrisk::app {
namespace {
std::vector<std::string>& stored_command_line() {
  static std::vector<std::string> args;
  return args;
}
}  // namespace

Mode select_mode(const std::vector<std::string>& args) {
  if (args.size() < 2) return Mode::window;
  const std::string& first = args[1];
  if (first == std::string_view("--read-apps")) return Mode::read_apps;
  if (first == std::string_view("--read-icons")) return Mode::read_icons;
  return Mode::window;
}

const std::vector<std::string>& command_line() { return stored_command_line(); }

void panic_exit(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

int run_entry(int argc, char** argv, const ChildModes& modes, const std::function<int()>& window_app) {
  // A write to a closed pipe must fail with an error, not end the process.
  ::signal(SIGPIPE, SIG_IGN);

  auto& args = stored_command_line();
  args.assign(argv, argv + argc);

  switch (select_mode(args)) {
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
