#include "history/commands.hpp"

namespace tamrisk::history {

const std::vector<app::Command>& history_commands() {
  static const std::vector<app::Command> table = {};
  return table;
}

}  // namespace tamrisk::history
