#include "devices/tool_runner.hpp"

#include "core/tool_lookup.hpp"
#include "platform/process.hpp"

namespace tamrisk::devices {

namespace tool_errors {
app::CommandError missing_tool() {
  return {"missing_tool", "Не найден инструмент подключения. Проверьте зависимости в настройках."};
}
app::CommandError device_unavailable() {
  return {"device_unavailable",
          "Нет доступа к iPhone. Проверьте кабель, разблокируйте телефон и подтвердите «Доверять». "
          "На Linux также нужна работающая служба usbmuxd."};
}
app::CommandError timeout() {
  return {"timeout", "iPhone не ответил за 30 секунд. Проверьте подключение и попробуйте снова."};
}
}  // namespace tool_errors

app::CmdResult<std::string> run_tool(std::string_view name, const std::vector<std::string>& args,
                                     const ToolRunOptions& options) {
  auto program = process::find_tool(name);
  if (!program) return util::Err{tool_errors::missing_tool()};
  return run_device_tool(*program, args, options);
}

app::CmdResult<std::string> run_device_tool(const std::filesystem::path& program,
                                            const std::vector<std::string>& args,
                                            const ToolRunOptions& options) {
  platform::SpawnSpec spec;
  spec.program = program;
  spec.args = args;
  auto spawned = platform::Child::spawn(spec);
  if (!spawned) return app::fail("launch_failed", "Не удалось запустить инструмент подключения.");
  // From here on the child is killed and reaped whenever this function leaves
  // before it was collected.
  platform::Child child = std::move(spawned).value();

  auto out = child.take_stdout();
  auto err = child.take_stderr();
  if (!out || !err) return app::fail("read_failed", "Не удалось прочитать ответ устройства.");

  if (options.started) options.started();
  const auto deadline = platform::Clock::now() + options.deadline;
  const platform::CaptureLimits limits{kToolStdoutCap, kToolStderrCap};
  platform::Capture cap = platform::read_both(std::move(out), std::move(err), limits, deadline);
  if (cap.timed_out) return util::Err{tool_errors::timeout()};
  if (cap.out_failed || cap.err_failed) return app::fail("read_failed", "Ошибка чтения ответа устройства.");
  if (cap.out_overflow(limits) || cap.err_overflow(limits))
    return app::fail("response_too_large", "Устройство вернуло слишком большой ответ.");

  auto status = child.wait_until(deadline);
  if (!status) return app::fail("read_failed", "Не удалось получить результат команды.");
  if (!status->has_value()) return util::Err{tool_errors::timeout()};
  if (!(*status)->success()) {
    if (options.failure) {
      const platform::ExitStatus& st = **status;
      *options.failure = ToolFailure{st.exited() ? std::optional<int>(st.code()) : std::nullopt, std::move(cap.err)};
    }
    return util::Err{tool_errors::device_unavailable()};
  }
  return std::move(cap.out);
}

}  // namespace tamrisk::devices
