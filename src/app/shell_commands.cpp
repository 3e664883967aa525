#include "app/shell_commands.hpp"

#include "update/control.hpp"

namespace tamrisk::app {

const std::vector<Command>& shell_commands() {
  static const std::vector<Command> table = {
      {"app_update_busy", Runs::sync,
       [](Call& c) {
         // The argument comes first, so a malformed one leaves the flag alone.
         const bool busy = c.arg<bool>("busy");
         auto control = c.state<app_update::UpdateControl>("control");
         control->busy.exchange(busy, std::memory_order_seq_cst);
         return ok();
       }},
      // The program keeps no test log; both calls only answer.
      {"test_log_open", Runs::sync, [](Call&) { return ok(); }},
      {"test_log_write", Runs::sync,
       [](Call& c) {
         (void)c.arg<std::vector<Json>>("entries");
         return ok();
       }},
      // The phone reading lists placeholder applications too.
      {"placeholder_scan_supported", Runs::sync, [](Call&) { return ok(true); }},
  };
  return table;
}

const std::vector<Command>& shell_test_commands() {
  static const std::vector<Command> table = {
      {"shell_test_emit", Runs::async,
       [](Call& c) {
         const auto event = c.arg<std::string>("event");
         const auto payload = c.arg<std::optional<Json>>("payload");
         c.app().emit(event, payload.value_or(nullptr));
         return ok();
       }},
  };
  return table;
}

}  // namespace tamrisk::app
