#include "history/commands.hpp"

#include "history/accounts.hpp"
#include "history/attempt.hpp"
#include "history/control.hpp"
#include "history/inputs.hpp"
#include "history/record.hpp"

namespace tamrisk::history {
namespace {

using app::Call;
using app::Runs;

app::Reply attempt_begin_command(Call& call) {
  const auto input = call.arg<BeginInput>("input");
  auto control = call.state<HistoryControl>("state");
  auto begun = attempt_begin(call.app(), *control, input);
  if (!begun) return app::fail_with(std::move(begun).error());
  return app::ok();
}

app::Reply attempt_progress_command(Call& call) {
  const auto id = call.arg<Uuid>("id");
  const auto bundle_id = call.arg<std::optional<std::string>>("bundleId");
  const auto change = call.arg<Progress>("change");
  auto control = call.state<HistoryControl>("state");
  attempt_progress(call.app(), *control, id, bundle_id, change);
  return app::ok();
}

app::Reply record_command(Call& call) {
  auto run = call.arg<RunInput>("run");
  const auto icons = call.arg<IconMap>("icons");
  auto control = call.state<HistoryControl>("state");
  auto recorded = record_finished_run(call.app(), *control, std::move(run), icons);
  if (!recorded) return app::fail_with(std::move(recorded).error());
  return app::ok();
}

app::Reply account_fp_command(Call& call) {
  const auto hash = call.arg<std::string>("hash");
  return app::ok(json_or_null(account_fingerprint(call.app(), hash)));
}

}  // namespace

const std::vector<app::Command>& history_commands() {
  static const std::vector<app::Command> table = {
      {"history_attempt_begin", Runs::async, attempt_begin_command},
      {"history_attempt_progress", Runs::async, attempt_progress_command},
      {"history_record", Runs::async, record_command},
      {"history_account_fp", Runs::async, account_fp_command},
  };
  return table;
}

}  // namespace tamrisk::history
