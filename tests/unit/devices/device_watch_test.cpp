#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "devices/device_watch.hpp"
#include "device_test_support.hpp"

namespace tamrisk::device_watch {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test waits for the fake library to be unloaded before it ends, so no
// thread of one test outlives it into the next.
class Watch : public ::testing::TestWithParam<fs::path> {
 protected:
  WatchOptions options(std::chrono::milliseconds report_wait = 3s) const {
    WatchOptions o;
    o.load = [lib = GetParam()] { return dlopen_path(lib.string()); };
    o.report_wait = report_wait;
    return o;
  }
  std::size_t count(const std::string& line) const { return test::count_lines(log_, line); }
  void TearDown() override {
    stop(state_);
    EXPECT_TRUE(test::wait_for_line(log_, "unload", count("load " + GetParam().string())));
  }

  test::TempFolder dir_;
  fs::path log_ = dir_ / "log";
  test::EnvOverride log_env_{"FAKE_IMD_LOG", log_.string()};
  test::RecordingApp app_;
  DeviceWatch state_;
};

TEST_P(Watch, StartsOnceStopsAndStartsAfresh) {
  EXPECT_TRUE(start(state_, app_, options()));
  EXPECT_TRUE(start(state_, app_, options())) << "a running watch answers true";
  EXPECT_EQ(count("subscribe"), 1u) << "and starts no second thread";
  stop(state_);
  EXPECT_FALSE(state_.slot);
  EXPECT_EQ(count("unsubscribed"), 1u) << "stop waits for the thread to unsubscribe";
  EXPECT_TRUE(test::wait_for_line(log_, "unload"));
  stop(state_);  // nothing running: nothing happens
  EXPECT_TRUE(start(state_, app_, options()));
  EXPECT_EQ(count("subscribe"), 2u);
}

TEST_P(Watch, AddedRemovedAndPairedEachEmitOneEvent) {
  test::EnvOverride events("FAKE_IMD_EVENTS", "1,7,2,0,3");
  ASSERT_TRUE(start(state_, app_, options()));
  ASSERT_TRUE(test::wait_for_line(log_, "fire 3"));
  stop(state_);
  const auto got = app_.wait_events(3, 60s);
  ASSERT_EQ(got.size(), 3u);
  for (const auto& e : got) {
    EXPECT_EQ(e.name, "device-connection-changed");
    EXPECT_TRUE(e.payload.is_null());
  }
}

TEST_P(Watch, ARefusedSubscriptionAnswersFalseAndALaterCallTriesAgain) {
  test::EnvOverride refuse("FAKE_IMD_SUBSCRIBE", "refuse");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(start(state_, app_, options(600s)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 300s) << "no waiting out the report time";
  EXPECT_FALSE(state_.slot);
  EXPECT_TRUE(test::wait_for_line(log_, "unload"));
  EXPECT_FALSE(start(state_, app_, options(600s)));
  EXPECT_EQ(count("subscribe"), 2u);
}

TEST_P(Watch, ALateSubscriptionAnswersFalseAndTheThreadUnsubscribesAndEmitsNothing) {
  // The subscription answers only after the caller stopped waiting for it.
  test::EnvOverride late("FAKE_IMD_SUBSCRIBE_GATE", (dir_ / "subscribe").string());
  test::EnvOverride events("FAKE_IMD_EVENTS", "1");
  EXPECT_FALSE(start(state_, app_, options(100ms)));
  EXPECT_FALSE(state_.slot);
  test::write_file(dir_ / "subscribe", "");
  EXPECT_TRUE(test::wait_for_line(log_, "subscribed"));
  EXPECT_TRUE(test::wait_for_line(log_, "fire 1"));
  EXPECT_TRUE(test::wait_for_line(log_, "unsubscribed"));
  EXPECT_TRUE(test::wait_for_line(log_, "unload"));
  // The caller was told no watch runs (and may be gone): nothing reaches it.
  EXPECT_TRUE(app_.wait_events(1, 0ms).empty());
}

// The window closing must not hang on a notification stuck in the shell: stop
// gives up waiting after its bound and leaves the thread to finish, cut off
// from the application, which may be gone by the time it does.
TEST_P(Watch, StopIsBoundedWhenTheThreadCannotFinish) {
  test::EnvOverride events("FAKE_IMD_EVENTS", "1,2");
  app_.block(true);
  ASSERT_TRUE(start(state_, app_, options()));
  ASSERT_EQ(app_.wait_events(1, 60s).size(), 1u);
  // The thread stays stuck until the test lets the shell go: a stop that
  // waited for it would not return before that.
  auto stopping = std::async(std::launch::async, [&] { stop(state_, 200ms); });
  const bool bounded = stopping.wait_for(120s) == std::future_status::ready;
  if (!bounded) app_.block(false);
  stopping.get();
  ASSERT_TRUE(bounded) << "stop waited for the stuck thread";
  EXPECT_FALSE(state_.slot);
  EXPECT_EQ(count("unsubscribed"), 0u);
  app_.block(false);
  EXPECT_TRUE(test::wait_for_line(log_, "fire 2"));
  EXPECT_TRUE(test::wait_for_line(log_, "unsubscribed"));
  EXPECT_EQ(app_.wait_events(2, 0ms).size(), 1u) << "the notification after the stop reached the application";
}

INSTANTIATE_TEST_SUITE_P(Libraries, Watch, ::testing::Values(test::kFakeLibrary, test::kFakeLegacyLibrary),
                         [](const auto& info) { return info.index == 0 ? std::string("current") : std::string("legacy"); });

// Debian's libimobiledevice keeps one subscription per process, and a new one
// replaces the old. A watch thread that ends after a newer watch subscribed
// must leave that subscription alone.
TEST(LegacyWatch, AThreadEndingLateLeavesTheNewerWatchSubscribed) {
  test::TempFolder dir;
  const fs::path log = dir / "log";
  test::EnvOverride log_env("FAKE_IMD_LOG", log.string());
  const auto load = [] { return dlopen_path(test::kFakeLegacyLibrary.string()); };
  test::RecordingApp old_app, new_app;
  DeviceWatch old_state, new_state;
  // The first watch's thread keeps `late_thread` alive until it ends.
  std::weak_ptr<int> late_thread;
  {
    // It subscribes only after its caller stopped waiting.
    test::EnvOverride late("FAKE_IMD_SUBSCRIBE_GATE", (dir / "subscribe").string());
    const auto held = std::make_shared<int>(0);
    late_thread = held;
    WatchOptions o;
    o.load = [load, held] { return load(); };
    o.report_wait = 100ms;
    EXPECT_FALSE(start(old_state, old_app, o));
    ASSERT_TRUE(test::wait_for_line(log, "subscribe"));
  }
  test::write_file(dir / "subscribe", "");
  WatchOptions o;
  o.load = load;
  o.report_wait = 60s;
  EXPECT_TRUE(start(new_state, new_app, o));
  ASSERT_TRUE(test::wait_for_line(log, "subscribed", 2));
  ASSERT_TRUE(test::eventually([&] { return late_thread.expired(); })) << "the late thread never ended";

  auto library = dlopen_path(test::kFakeLegacyLibrary.string());
  ASSERT_TRUE(library);
  auto* fire = library->resolve<int(int)>("fake_imd_fire");
  ASSERT_NE(fire, nullptr);
  EXPECT_EQ(fire(1), 0) << "nobody is subscribed any more";
  EXPECT_EQ(new_app.wait_events(1, 60s).size(), 1u);
  EXPECT_TRUE(old_app.wait_events(1, 0ms).empty());
  library.reset();
  stop(new_state);
  EXPECT_TRUE(test::wait_for_line(log, "unload", test::count_lines(log, "load " + test::kFakeLegacyLibrary.string())));
}

TEST(WatchWithoutLibrary, AnswersFalseAtOnce) {
  test::RecordingApp app;
  DeviceWatch state;
  WatchOptions o;
  o.load = [] { return std::optional<Library>(); };
  o.report_wait = 600s;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(start(state, app, o));
  EXPECT_FALSE(start(state, app, o));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 300s) << "no waiting out the report time";
}

}  // namespace
}  // namespace tamrisk::device_watch
