#include "update/update.hpp"

#include <chrono>
#include <thread>

namespace tamrisk::app_update {
namespace {

// A successful installation ends in a restart; the call that asked for it is
// never answered.
[[noreturn]] void wait_for_restart() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

void init(shell::AppHandle& app) { UpdateGlobals::process().init(app); }
void install_on_exit(shell::AppHandle& app) { UpdateGlobals::process().install_on_exit(app); }
void apply_server_update_policy(const platform::HttpHeaders& headers) {
  UpdateGlobals::process().apply_server_update_policy(headers);
}
std::string update_header_value() { return UpdateGlobals::process().update_header_value(); }
AppLocation app_location() { return UpdateGlobals::process().app_location(); }
std::optional<std::filesystem::path> update_attempt_path(shell::AppHandle& app) {
  return UpdateGlobals::process().update_attempt_path(app);
}
void write_update_attempt(shell::AppHandle& app, std::string_view version) {
  UpdateGlobals::process().write_update_attempt(app, version);
}

const std::vector<app::Command>& update_commands() {
  using app::Call;
  using app::Runs;
  static const std::vector<app::Command> table = {
      {"app_update_state", Runs::sync,
       [](Call& c) {
         auto control = c.state<UpdateControl>("control");
         return app::ok(UpdateGlobals::process().state(*control));
       }},
      {"app_update_retry", Runs::sync,
       [](Call&) {
         auto& g = UpdateGlobals::process();
         g.retry_wakeup.notify();
         g.check_wakeup.notify();
         return app::ok();
       }},
      {"app_update_now", Runs::async,
       [](Call& c) {
         auto installed = UpdateGlobals::process().install_now(c.app());
         if (!installed) return app::fail_text(std::move(installed).error());
         c.app().restart(installed.value());
         wait_for_restart();
       }},
  };
  return table;
}

}  // namespace tamrisk::app_update
