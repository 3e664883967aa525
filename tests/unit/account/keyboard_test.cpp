// The keyboard layout's name from X11 XKB. The test of the active group runs
// on a private X display of its own: without one it runs itself again under
// tests/window/with-display.
#include "account/keyboard.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/process.hpp"
#include "shell/headless_app.hpp"
#include "support/test_support.hpp"

// Last: Xlib's macros ("None", "Status") clash with the test framework's names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace tamrisk::keyboard {
namespace {

Json layout_command() {
  shell::HeadlessApp app(nullptr);
  app::Dispatcher dispatcher(app, [](platform::Task task) { task(); });
  dispatcher.add(keyboard_commands());
  shell::Reply out;
  EXPECT_TRUE(dispatcher.invoke({"keyboard_layout", Json::object(), [&](shell::Reply r) { out = std::move(r); }}));
  EXPECT_TRUE(out.ok);
  return out.value;
}

TEST(KeyboardLayout, NullWithoutAnXDisplay) {
  test::EnvOverride display("DISPLAY", std::nullopt);
  EXPECT_EQ(current_input_source_name(), std::nullopt);
  EXPECT_EQ(layout_command(), Json(nullptr));
}

TEST(KeyboardLayout, FollowsTheActiveGroup) {
  if (std::getenv("DISPLAY") == nullptr || std::getenv("TAMRISK_XKB_TEST") == nullptr) {
    // Once more on a display of its own, where the layouts can be changed.
    const auto self = platform::current_executable();
    ASSERT_TRUE(self);
    const auto r = test::run_program(TAMRISK_WITH_DISPLAY,
                                     {self->string(), "--gtest_filter=KeyboardLayout.FollowsTheActiveGroup"},
                                     {"TAMRISK_XKB_TEST=1"}, "", 120);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }
  ASSERT_EQ(test::run_program("/usr/bin/setxkbmap", {"-layout", "us,ru"}).exit_code, 0);
  EXPECT_EQ(current_input_source_name(), "English (US)");
  EXPECT_EQ(layout_command(), Json("English (US)"));

  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(XkbLockGroup(d, XkbUseCoreKbd, 1));
  XSync(d, False);
  XCloseDisplay(d);
  EXPECT_EQ(current_input_source_name(), "Russian");
  EXPECT_EQ(layout_command(), Json("Russian"));
}

}  // namespace
}  // namespace tamrisk::keyboard
