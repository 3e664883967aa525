#include "history/commands.hpp"

#include "history/accounts.hpp"
#include "history/attempt.hpp"
#include "history/control.hpp"
#include "history/inputs.hpp"
#include "history/record.hpp"
#include "history/views.hpp"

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

app::Reply transfers_command(Call& call) {
  const auto query = call.arg<TransferQuery>("query");
  auto control = call.state<HistoryControl>("state");
  return app::answer(transfers(call.app(), *control, query));
}

app::Reply transfer_command(Call& call) {
  const auto key = call.arg<std::string>("key");
  const auto tz_offset = call.arg<std::int32_t>("tzOffset");
  auto control = call.state<HistoryControl>("state");
  return app::answer(transfer(call.app(), *control, key, tz_offset));
}

app::Reply calendar_command(Call& call) {
  const auto month = call.arg<std::string>("month");
  const auto tz_offset = call.arg<std::int32_t>("tzOffset");
  auto control = call.state<HistoryControl>("state");
  return app::answer(calendar(call.app(), *control, month, tz_offset));
}

}  // namespace

const std::vector<app::Command>& history_commands() {
  static const std::vector<app::Command> table = {
      {"history_attempt_begin", Runs::async, attempt_begin_command},
      {"history_attempt_progress", Runs::async, attempt_progress_command},
      {"history_record", Runs::async, record_command},
      {"history_account_fp", Runs::async, account_fp_command},
      {"history_transfers", Runs::async, transfers_command},
      {"history_transfer", Runs::async, transfer_command},
      {"history_calendar", Runs::async, calendar_command},
  };
  return table;
}

}  // namespace tamrisk::history
