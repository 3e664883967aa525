/*
 * Checks how a device tool is run: what comes back as output, which error code each kind of
 * failure gets, and that no process outlives the call. A fake tool takes its behaviour from its
 * first argument, so a test picks an outcome by the argument list alone. Two tables carry most
 * cases: one for programs that end by themselves and one for programs that have to be killed. The
 * single tests fix the message texts and the optional failure details.
 */
#include "devices/tool_runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/test_support.hpp"

namespace tamrisk::devices {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kTool = fs::path(TAMRISK_FAKES_DIR) / "runner_tool";

struct OutcomeCase {
  const char* name;
  std::vector<std::string> args;
  const char* code;  // nullptr: success
  // Compared only when `code` is null; failing rows put 0 here.
  std::size_t out_size;
  friend void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }
};

class RunnerOutcome : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(RunnerOutcome, GivesTheOutputOrTheCode) {
  const auto& c = GetParam();
  auto r = run_device_tool(kTool, c.args);
  if (c.code == nullptr) {
    ASSERT_TRUE(r.ok()) << r.error().code;
    EXPECT_EQ(r->size(), c.out_size);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
  }
}

// Standard output may reach 16777216 bytes (16 MiB) and standard error 65536 (64 KiB). Exactly the
// cap is a success and one byte more is `response_too_large`, even when the program exits with 0.
// A non-zero exit and a death by signal share one code.
INSTANTIATE_TEST_SUITE_P(
    Table, RunnerOutcome,
    ::testing::Values(OutcomeCase{"empty_output_is_success", {"silent"}, nullptr, 0},
                      OutcomeCase{"stdout_at_cap", {"stdout", "16777216"}, nullptr, 16777216},
                      OutcomeCase{"stdout_over_cap", {"stdout", "16777217"}, "response_too_large", 0},
                      OutcomeCase{"stderr_at_cap", {"stderr", "65536"}, nullptr, 0},
                      OutcomeCase{"stderr_over_cap_even_with_exit_0", {"stderr", "65537"}, "response_too_large", 0},
                      OutcomeCase{"exit_1_discards_answer", {"exit", "1"}, "device_unavailable", 0},
                      OutcomeCase{"exit_255", {"exit", "255"}, "device_unavailable", 0},
                      OutcomeCase{"killed_by_signal", {"signal", "TERM"}, "device_unavailable", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Runner, PassesArgumentsVerbatimWithoutAShell) {
  // A shell would expand `$HOME` and `*` and would cut the line at the semicolon; here the texts
  // must arrive as they are.
  auto r = run_device_tool(kTool, {"echo", "a b", "$HOME", "*", "; true"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "a b $HOME * ; true");
}

TEST(Runner, MessagesAreTheFixedRussianTexts) {
  auto r = run_device_tool(kTool, {"exit", "3"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message,
            "Нет доступа к iPhone. Проверьте кабель, разблокируйте телефон и подтвердите «Доверять». "
            "На Linux также нужна работающая служба usbmuxd.");
}

TEST(Runner, TellsHowAFailedProgramEndedWhenAsked) {
  ToolFailure failure;
  ToolRunOptions options;
  // The runner writes through this pointer, so `failure` has to outlive the runs that use
  // `options`.
  options.failure = &failure;
  ASSERT_EQ(run_device_tool(kTool, {"fail", "255", "ERROR: no list"}, options).error().code, "device_unavailable");
  EXPECT_EQ(failure.exit_code, 255);
  EXPECT_EQ(failure.stderr_text, "ERROR: no list\n");
  ASSERT_FALSE(run_device_tool(kTool, {"signal", "TERM"}, options).ok());
  // The same object held 255 from the run before, so an empty value shows that a death by signal
  // clears the old exit code.
  EXPECT_EQ(failure.exit_code, std::nullopt);
}

TEST(Runner, MissingToolStartsNothing) {
  auto r = run_tool("tamrisk-no-such-tool-4f1c", {"x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), tool_errors::missing_tool());
}

TEST(Runner, StartFailuresAreLaunchFailed) {
  test::TempFolder dir;
  test::write_file(dir / "not-executable", "#!/bin/sh\nexit 0\n", fs::perms(0644));
  // Three ways a start can fail: a file without the execute bit, a path that does not exist, and a
  // folder.
  for (const fs::path& p : {dir / "not-executable", dir / "absent", dir.path()}) {
    auto r = run_device_tool(p, {});
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error().code, "launch_failed") << p;
    EXPECT_EQ(r.error().message, "Не удалось запустить инструмент подключения.");
  }
}

struct HangCase {
  const char* name;
  std::vector<std::string> args_before_pidfile;
  const char* code;
  // Short, because most rows must run into it. The row that expects `response_too_large` sets 20 s
  // instead, so that the deadline cannot come first.
  std::chrono::milliseconds deadline = 300ms;
  friend void PrintTo(const HangCase& c, std::ostream* os) { *os << c.name; }
};

class RunnerKills : public ::testing::TestWithParam<HangCase> {};

// Every way out that leaves the program running kills it and reaps it: no
// process and no zombie is left behind.
TEST_P(RunnerKills, NoProcessIsLeftBehind) {
  const auto& c = GetParam();
  test::TempFolder dir;
  const auto pidfile = dir / "pid";
  auto args = c.args_before_pidfile;
  args.push_back(pidfile.string());
  // The deadline counts once the stand-in runs: it writes its id first.
  int pid = 0;
  ToolRunOptions options{c.deadline};
  options.started = [&] { pid = test::read_pid(pidfile); };
  const auto begun = std::chrono::steady_clock::now();
  auto r = run_device_tool(kTool, args, options);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, c.code);
  // The bound is far under the ten minutes the tool would stay, yet wide enough for a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 300s) << "waited for the stand-in's ten minutes";
  EXPECT_FALSE(test::process_exists(pid)) << "pid " << pid << " still exists";
}

// 17825792 bytes are 17 MiB, over the cap, yet with both streams held open the result is still
// `timeout`. In the last row one byte over the cap is reported as `response_too_large` although
// the program lingers.
INSTANTIATE_TEST_SUITE_P(
    Table, RunnerKills,
    ::testing::Values(HangCase{"sleeps_past_deadline", {"hang"}, "timeout"},
                      HangCase{"closes_streams_and_keeps_running", {"closed-hang"}, "timeout"},
                      HangCase{"overflows_and_keeps_both_streams_open", {"overflow-hang", "17825792"}, "timeout"},
                      HangCase{"overflows_then_lingers", {"overflow-linger", "16777217"}, "response_too_large", 20s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Runner, TimeoutMessage) {
  test::TempFolder dir;
  // The deadline here is 100 ms while the message speaks of 30 seconds: the text is fixed and not
  // built from the option.
  auto r = run_device_tool(kTool, {"hang", (dir / "pid").string()}, ToolRunOptions{100ms});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "iPhone не ответил за 30 секунд. Проверьте подключение и попробуйте снова.");
}

}  // namespace
}  // namespace tamrisk::devices
