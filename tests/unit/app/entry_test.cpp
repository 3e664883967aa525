#include "app/entry.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tamrisk::app {
namespace {

struct ModeCase {
  std::vector<std::string> args;
  Mode mode;
  friend void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << (c.args.size() > 1 ? ::testing::PrintToString(c.args[1]) : "(none)");
  }
};

class ModeSwitch : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeSwitch, ExactBytesOfTheFirstArgument) {
  EXPECT_EQ(select_mode(GetParam().args), GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModeSwitch,
    ::testing::Values(ModeCase{{"tamrisk"}, Mode::window},
                      ModeCase{{"tamrisk", "--read-apps"}, Mode::read_apps},
                      ModeCase{{"tamrisk", "--read-apps", "0123", "extra"}, Mode::read_apps},
                      ModeCase{{"tamrisk", "--read-icons"}, Mode::read_icons},
                      ModeCase{{"tamrisk", "--READ-APPS"}, Mode::window},
                      ModeCase{{"tamrisk", "--Read-icons"}, Mode::window},
                      ModeCase{{"tamrisk", "--read-apps=0123"}, Mode::window},
                      ModeCase{{"tamrisk", "--read-apps "}, Mode::window},
                      ModeCase{{"tamrisk", " --read-apps"}, Mode::window},
                      ModeCase{{"tamrisk", "-read-apps"}, Mode::window},
                      ModeCase{{"tamrisk", "--read-icon"}, Mode::window},
                      ModeCase{{"tamrisk", "--other", "--read-apps"}, Mode::window},
                      ModeCase{{"tamrisk", ""}, Mode::window},
                      ModeCase{{"tamrisk", std::string("--read-apps\0", 12)}, Mode::window},
                      ModeCase{{"tamrisk", "\xff\xfe"}, Mode::window}));

struct Calls {
  int apps = 0, icons = 0, window = 0;
};

int run(std::vector<std::string> args, Calls& calls) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  ChildModes modes{[&] { ++calls.apps; }, [&] { ++calls.icons; }};
  return run_entry(static_cast<int>(argv.size()), argv.data(), modes, [&] {
    ++calls.window;
    return 7;
  });
}

TEST(Entry, RoutesChildModesBeforeTheWindowApplication) {
  Calls c;
  EXPECT_EQ(run({"tamrisk", "--read-apps", "x"}, c), 0);
  EXPECT_EQ(run({"tamrisk", "--read-icons", "x", "y"}, c), 0);
  EXPECT_EQ(c.apps, 1);
  EXPECT_EQ(c.icons, 1);
  EXPECT_EQ(c.window, 0);
  EXPECT_EQ(run({"tamrisk", "--read-apps="}, c), 7);
  EXPECT_EQ(c.window, 1);
  EXPECT_EQ(command_line().at(1), "--read-apps=");
}

TEST(EntryDeathTest, FailureThatEndsStartUpExitsWith101) {
  EXPECT_EXIT(
      {
        char prog[] = "tamrisk";
        char* argv[] = {prog};
        run_entry(1, argv, {}, []() -> int { throw std::runtime_error("Не удалось запустить Zembra: boom"); });
      },
      ::testing::ExitedWithCode(101), "Не удалось запустить Zembra: boom");
}

}  // namespace
}  // namespace tamrisk::app
