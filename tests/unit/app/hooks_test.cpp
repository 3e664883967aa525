#include "app/hooks.hpp"

#include <gtest/gtest.h>

#include "account/downloads_queue.hpp"
#include "account/login_prepare.hpp"
#include "app/assembly.hpp"
#include "app/window_state.hpp"
#include "devices/device_watch.hpp"
#include "history/sync.hpp"
#include "shell/headless_app.hpp"
#include "support/test_support.hpp"

namespace tamrisk::hooks {
namespace {

namespace fs = std::filesystem;

// A window that records what is asked of it, in order.
class RecordingWindow : public shell::Window {
 public:
  RecordingWindow(std::string label, std::vector<std::string>& log) : label_(std::move(label)), log_(log) {}
  std::string label() const override { return label_; }
  bool show() override { log_.push_back(label_ + " show"); return true; }
  bool set_inner_size(double w, double h) override {
    log_.push_back(label_ + " size " + window_state::format_number(w) + " " + window_state::format_number(h));
    return true;
  }
  bool set_outer_position(double x, double y) override {
    log_.push_back(label_ + " position " + window_state::format_number(x) + " " + window_state::format_number(y));
    return true;
  }
  bool maximize() override { log_.push_back(label_ + " maximize"); return true; }
  std::optional<bool> is_minimized() override { return false; }
  std::optional<bool> is_fullscreen() override { return false; }
  std::optional<bool> is_maximized() override { return false; }
  std::optional<shell::PhysicalPosition> outer_position() override { return position; }
  std::optional<shell::PhysicalSize> inner_size() override { return size; }
  std::optional<double> scale_factor() override { return 1.0; }
  std::optional<std::vector<shell::Monitor>> available_monitors() override {
    return std::vector<shell::Monitor>{{0, 0, 1920, 1080, 1.0}};
  }
  shell::PhysicalPosition position{40, 30};
  shell::PhysicalSize size{1000, 700};

 private:
  std::string label_;
  std::vector<std::string>& log_;
};

class AppWithWindows : public shell::HeadlessApp {
 public:
  AppWithWindows() : HeadlessApp(nullptr) { app::register_states(states()); }
  std::shared_ptr<shell::Window> window(std::string_view label) override {
    for (auto& w : windows)
      if (w->label() == label) return w;
    return nullptr;
  }
  std::vector<std::shared_ptr<RecordingWindow>> windows;
};

class HooksTest : public ::testing::Test {
 protected:
  // The history sync is noted, not run: where the log stood when it started.
  HooksTest() {
    history::set_sync_spawner([this](std::function<void()>) { sync_started_at_ = log_.size(); });
  }
  // The setup hook starts the sign-in preparation worker, a detached thread:
  // it must be gone before the test's folders and the process go away.
  ~HooksTest() override {
    history::set_sync_spawner(nullptr);
    if (auto prepare = app_.states().try_get<login_prepare::PrepareControl>()) {
      prepare->stop();
      EXPECT_TRUE(test::eventually([&] { return !prepare->worker_alive(); }));
    }
  }

  std::shared_ptr<RecordingWindow> add(const std::string& label) {
    auto w = std::make_shared<RecordingWindow>(label, log_);
    app_.windows.push_back(w);
    return w;
  }
  fs::path state_file() const { return home_ / "app.tamrisk.desktop" / "WindowState.json"; }

  test::TempFolder home_;
  test::EnvOverride data_{"XDG_DATA_HOME", home_.path().string()};
  std::vector<std::string> log_;
  std::optional<std::size_t> sync_started_at_;
  AppWithWindows app_;
};

TEST_F(HooksTest, SetupRestoresBeforeItShows) {
  add("main");
  test::write_file(state_file(), R"({"x":200,"y":100,"width":900,"height":700,"maximized":true})");
  setup(app_);
  EXPECT_EQ(log_, (std::vector<std::string>{"main size 900.0 700.0", "main position 200.0 100.0", "main maximize",
                                            "main show"}));
  EXPECT_EQ(sync_started_at_, 4u);  // once the window is shown
}

TEST_F(HooksTest, SetupWithoutUsableGeometryOnlyShows) {
  add("main");
  test::write_file(state_file(), R"({"x":200,"y":100,"width":700,"height":700})");  // narrower than 760
  setup(app_);
  EXPECT_EQ(log_, (std::vector<std::string>{"main show"}));
}

TEST_F(HooksTest, SetupWithoutMainWindowDoesNothingToOthers) {
  add("other");
  setup(app_);
  EXPECT_TRUE(log_.empty());
}

TEST_F(HooksTest, WindowEventsThatSave) {
  auto main = add("main");
  auto other = add("other");
  struct Case {
    shell::WindowEvent event;
    bool saves;
  };
  const Case cases[] = {{shell::WindowEvent::resized, true},
                        {shell::WindowEvent::moved, true},
                        {shell::WindowEvent::close_requested, true},
                        {shell::WindowEvent::destroyed, false},
                        {shell::WindowEvent::other, false}};
  for (const auto& c : cases) {
    fs::remove(state_file());
    on_window_event(app_, *other, c.event);
    EXPECT_FALSE(fs::exists(state_file())) << "another window never saves";
    on_window_event(app_, *main, c.event);
    EXPECT_EQ(fs::exists(state_file()), c.saves) << static_cast<int>(c.event);
    if (c.saves) {
      EXPECT_EQ(test::read_file(state_file()),
                R"({"x":40.0,"y":30.0,"width":1000.0,"height":700.0,"maximized":false})");
    }
  }
}

TEST_F(HooksTest, DestroyedWithoutARunningWatchDoesNothing) {
  auto other = add("other");
  auto watch = app_.states().get<device_watch::DeviceWatch>();
  EXPECT_NO_THROW(on_window_event(app_, *other, shell::WindowEvent::destroyed));
  EXPECT_FALSE(watch->slot.has_value());
  EXPECT_TRUE(log_.empty());
}

TEST_F(HooksTest, ExitRequestAndExitSaveTheMainWindow) {
  auto main = add("main");
  on_run_event(app_, shell::RunEvent::ready);
  EXPECT_FALSE(fs::exists(state_file()));
  on_run_event(app_, shell::RunEvent::exit_requested);
  EXPECT_EQ(test::read_file(state_file()), R"({"x":40.0,"y":30.0,"width":1000.0,"height":700.0,"maximized":false})");
  main->position = {60, 50};
  on_run_event(app_, shell::RunEvent::exit);
  EXPECT_EQ(test::read_file(state_file()), R"({"x":60.0,"y":50.0,"width":1000.0,"height":700.0,"maximized":false})");
}

TEST_F(HooksTest, ExitWithoutMainWindowSavesNothing) {
  add("other");
  on_run_event(app_, shell::RunEvent::exit_requested);
  on_run_event(app_, shell::RunEvent::exit);
  EXPECT_FALSE(fs::exists(state_file()));
}

}  // namespace
}  // namespace tamrisk::hooks

namespace tamrisk::hooks {
namespace {

TEST(PrepareHooks, SetupStartsThePreparationAndTheFinalExitStopsIt) {
  test::TempFolder home;
  test::EnvOverride data("XDG_DATA_HOME", home.path().string());
  test::EnvOverride cache("XDG_CACHE_HOME", home.path().string());
  AppWithWindows app;
  auto prepare = app.states().get<login_prepare::PrepareControl>();
  // The history sync is not this test's: it would outlive the test's app.
  history::set_sync_spawner([](std::function<void()>) {});
  setup(app);
  history::set_sync_spawner(nullptr);
  EXPECT_NE(login_prepare::published(), nullptr);
  // No client beside this test program: the worker says so.
  ASSERT_TRUE(test::eventually([&] { return prepare->status().state == "failed"; }));
  EXPECT_EQ(prepare->status().reason, "missing_tool");
  // Download preparation sees the same state through the probe.
  const auto probe = downloads::preparation_probe();
  ASSERT_TRUE(probe);
  const auto view = probe();
  ASSERT_TRUE(view.has_value());
  EXPECT_FALSE(view->ready);
  EXPECT_EQ(view->reason, "missing_tool");
  on_run_event(app, shell::RunEvent::exit_requested);
  EXPECT_FALSE(prepare->stop_requested.load());
  on_run_event(app, shell::RunEvent::exit);
  EXPECT_TRUE(prepare->stop_requested.load());
  EXPECT_TRUE(test::eventually([&] { return !prepare->worker_alive(); }));
}

}  // namespace
}  // namespace tamrisk::hooks
