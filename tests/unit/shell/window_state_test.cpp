#include "shell/window_state.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "shell/headless_app.hpp"
#include "support/test_support.hpp"

namespace tamrisk::window_state {
namespace {

namespace fs = std::filesystem;

TEST(SavedFormat, CompactWithPointZero) {
  EXPECT_EQ((Saved{100, 50, 1320, 860, false}.serialize()),
            R"({"x":100.0,"y":50.0,"width":1320.0,"height":860.0,"maximized":false})");
  EXPECT_EQ((Saved{-0.5, 0.1, 1e21, 760.25, true}.serialize()),
            R"({"x":-0.5,"y":0.1,"width":1e21,"height":760.25,"maximized":true})");
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ((Saved{std::nan(""), inf, 1, 2, false}.serialize()),
            R"({"x":null,"y":null,"width":1.0,"height":2.0,"maximized":false})");
}

TEST(SavedFormat, NumbersReadBackExactly) {
  for (double v : {0.1, 1.0 / 3.0, 123456789.125, 1e-7, 2.5e-5, 1e16, 1.5e17, 0.001, -4096.0}) {
    const std::string text = format_number(v);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
  EXPECT_EQ(format_number(1e15), "1000000000000000.0");
  EXPECT_EQ(format_number(1e16), "1e16");
  EXPECT_EQ(format_number(0.0001), "0.0001");
  EXPECT_EQ(format_number(1.5e-7), "1.5e-7");
}

TEST(SavedRead, LenientButNoDuplicates) {
  struct Case {
    const char* text;
    std::optional<Saved> want;
  };
  const Case cases[] = {
      {R"({"x":1,"y":2,"width":800,"height":700,"maximized":true})", Saved{1, 2, 800, 700, true}},
      {R"({"height":700.5,"width":800,"y":2,"x":1})", Saved{1, 2, 800, 700.5, false}},
      {R"({"x":1,"y":2,"width":800,"height":700,"extra":{"deep":[1,{"x":5}]},"other":"s"})", Saved{1, 2, 800, 700, false}},
      {R"( [1, 2, 800, 700] )", Saved{1, 2, 800, 700, false}},
      {R"([1,2,800,700,true])", Saved{1, 2, 800, 700, true}},
      {R"({"x":1,"x":1,"y":2,"width":800,"height":700})", std::nullopt},
      {R"({"x":1,"y":2,"width":800})", std::nullopt},
      {R"({"x":"1","y":2,"width":800,"height":700})", std::nullopt},
      {R"({"x":null,"y":2,"width":800,"height":700})", std::nullopt},
      {R"({"x":1,"y":2,"width":800,"height":700,"maximized":1})", std::nullopt},
      {R"({"x":1,"y":2,"width":800,"height":700} x)", std::nullopt},
      {R"([1,2,800])", std::nullopt},
      {R"([1,2,800,700,true,1])", std::nullopt},
      {R"([1,2,800,[700]])", std::nullopt},
      {R"(42)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Saved::parse(c.text), c.want) << c.text;
}

TEST(Fit, PlacementTable) {
  const std::vector<Rect> one{{0, 0, 1440, 900}};
  struct Case {
    const char* what;
    Saved saved;
    std::optional<Placement> want;
  };
  const Case cases[] = {
      {"fits and is moved in", {900, 100, 1000, 700, false}, Placement{440, 100, 1000, 700, false}},
      {"reference point right of the monitor", {1400, 100, 1000, 700, false}, std::nullopt},
      {"minimum size accepted", {0, 0, 760, 620, true}, Placement{0, 0, 760, 620, true}},
      {"width 759 refused", {0, 0, 759, 620, false}, std::nullopt},
      {"height 619 refused", {0, 0, 760, 619, false}, std::nullopt},
      {"taller than the monitor", {0, 50, 800, 1200, false}, Placement{0, 0, 800, 900, false}},
      {"on the right edge is outside", {1440 - 380, 0, 760, 620, false}, std::nullopt},
      {"on the left edge is inside", {-380, 0, 760, 620, false}, Placement{0, 0, 760, 620, false}},
      {"on the bottom edge is outside", {0, 900 - 16, 760, 620, false}, std::nullopt},
      {"on the top edge is inside", {0, -16, 760, 620, false}, Placement{0, 0, 760, 620, false}},
      {"not finite", {std::nan(""), 0, 800, 700, false}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fit(c.saved, one), c.want) << c.what;
  EXPECT_EQ(fit(Saved{0, 0, 800, 700, false}, {}), std::nullopt) << "no monitors";
  // The first monitor in list order that holds the point wins.
  const std::vector<Rect> two{{1440, 0, 1920, 1080}, {0, 0, 1440, 900}};
  EXPECT_EQ(fit(Saved{1500, 10, 800, 700, false}, two), (Placement{1500, 10, 800, 700, false}));
}

TEST(MonitorRects, LogicalFrames) {
  const std::vector<shell::Monitor> m{{-2880, 0, 2880, 1800, 2.0}, {0, 0, 1920, 1080, 1.0}};
  EXPECT_EQ(monitor_rects(m), (std::vector<Rect>{{-1440, 0, 1440, 900}, {0, 0, 1920, 1080}}));
}

// A window whose answers a test sets, recording the requests it gets.
class FakeWindow : public shell::Window {
 public:
  std::string label_ = "main";
  std::optional<bool> minimized = false, fullscreen = false, maximized = false;
  std::optional<shell::PhysicalPosition> position = shell::PhysicalPosition{200, 100};
  std::optional<shell::PhysicalSize> size = shell::PhysicalSize{2640, 1720};
  std::optional<double> scale = 2.0;
  std::optional<std::vector<shell::Monitor>> monitors = std::vector<shell::Monitor>{{0, 0, 3840, 2160, 2.0}};
  std::vector<std::string> requests;

  std::string label() const override { return label_; }
  bool show() override { requests.push_back("show"); return true; }
  bool set_inner_size(double w, double h) override {
    requests.push_back("size " + format_number(w) + " " + format_number(h));
    return true;
  }
  bool set_outer_position(double x, double y) override {
    requests.push_back("position " + format_number(x) + " " + format_number(y));
    return true;
  }
  bool maximize() override { requests.push_back("maximize"); return true; }
  std::optional<bool> is_minimized() override { return minimized; }
  std::optional<bool> is_fullscreen() override { return fullscreen; }
  std::optional<bool> is_maximized() override { return maximized; }
  std::optional<shell::PhysicalPosition> outer_position() override { return position; }
  std::optional<shell::PhysicalSize> inner_size() override { return size; }
  std::optional<double> scale_factor() override { return scale; }
  std::optional<std::vector<shell::Monitor>> available_monitors() override { return monitors; }
};

class SaveRestore : public ::testing::Test {
 protected:
  test::TempFolder home_;
  test::EnvOverride data_{"XDG_DATA_HOME", home_.path().string()};
  shell::HeadlessApp app_{nullptr};
  FakeWindow window_;
  fs::path file_ = home_ / "app.tamrisk.desktop" / "WindowState.json";
};

TEST_F(SaveRestore, SaveWritesLogicalPointsOnceAndRestoreAppliesThem) {
  // What an earlier write left at the fixed temporary name is in nobody's way.
  fs::create_directories(fs::path(file_.string() + ".tmp") / "x");
  save(app_, window_);
  ASSERT_TRUE(fs::exists(file_));
  EXPECT_EQ(test::read_file(file_), R"({"x":100.0,"y":50.0,"width":1320.0,"height":860.0,"maximized":false})");
  const auto first = fs::last_write_time(file_);
  fs::last_write_time(file_, first - std::chrono::hours(1));
  save(app_, window_);  // same geometry: no write
  EXPECT_EQ(fs::last_write_time(file_), first - std::chrono::hours(1));
  // No temporary file of its own is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()), 2);

  restore(app_, window_);
  EXPECT_EQ(window_.requests, (std::vector<std::string>{"size 1320.0 860.0", "position 100.0 50.0"}));
}

TEST_F(SaveRestore, WindowsStatesThatDoNotSave) {
  window_.label_ = "other";
  save(app_, window_);
  EXPECT_FALSE(fs::exists(file_));
  window_.label_ = "main";
  window_.minimized = true;
  save(app_, window_);
  window_.minimized = std::nullopt;  // a failed query counts as no
  window_.fullscreen = true;
  save(app_, window_);
  EXPECT_FALSE(fs::exists(file_));
  window_.fullscreen = false;
  window_.maximized = true;
  save(app_, window_);
  EXPECT_FALSE(fs::exists(file_)) << "maximized with nothing stored writes nothing";
  window_.maximized = false;
  window_.scale = std::nullopt;
  save(app_, window_);
  EXPECT_FALSE(fs::exists(file_)) << "a failed query writes nothing";
}

TEST_F(SaveRestore, MaximizedKeepsTheNormalGeometry) {
  test::write_file(file_, R"({"x":10,"y":20,"width":900,"height":700})");
  window_.maximized = true;
  save(app_, window_);
  EXPECT_EQ(test::read_file(file_), R"({"x":10.0,"y":20.0,"width":900.0,"height":700.0,"maximized":true})");
  restore(app_, window_);
  EXPECT_EQ(window_.requests, (std::vector<std::string>{"size 900.0 700.0", "position 10.0 20.0", "maximize"}));
}

TEST_F(SaveRestore, DamagedFileIsIgnoredThenReplaced) {
  test::write_file(file_, "{\"x\":1,\"x\":2}");
  restore(app_, window_);
  EXPECT_TRUE(window_.requests.empty());
  save(app_, window_);
  EXPECT_EQ(Saved::parse(test::read_file(file_)), (Saved{100, 50, 1320, 860, false}));
}

TEST_F(SaveRestore, AFifoInPlaceOfTheFileHoldsNothingUp) {
  fs::create_directories(file_.parent_path());
  ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
  auto start = std::async(std::launch::async, [this] { restore(app_, window_); });
  if (start.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    const int w = ::open(file_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // let the stuck open go
    if (w >= 0) ::close(w);
    start.wait();
    FAIL() << "start-up waits for a writer of WindowState.json";
  }
  EXPECT_TRUE(window_.requests.empty());
  save(app_, window_);
  EXPECT_EQ(Saved::parse(test::read_file(file_)), (Saved{100, 50, 1320, 860, false})) << "replaced by a file";
}

TEST_F(SaveRestore, UnwritableFolderIsSilent) {
  test::write_file(home_ / "app.tamrisk.desktop", "a file where the folder should be");
  save(app_, window_);
  restore(app_, window_);
  EXPECT_TRUE(window_.requests.empty());
}

// A window whose queries, asked off the main thread, wait for the main thread
// to run them (as the GTK window's do), giving up after a while.
class MainThreadWindow : public FakeWindow {
 public:
  explicit MainThreadWindow(std::thread::id main) : main_(main) {}

  std::optional<shell::PhysicalPosition> outer_position() override {
    return on_main([this] { return FakeWindow::outer_position(); });
  }
  std::optional<shell::PhysicalSize> inner_size() override {
    return on_main([this] { return FakeWindow::inner_size(); });
  }
  std::optional<double> scale_factor() override {
    return on_main([this] { return FakeWindow::scale_factor(); });
  }

  // Main thread: runs what waits, until `done` holds.
  void serve_until(const std::function<bool()>& done) {
    std::unique_lock lock(mu_);
    while (!done()) {
      if (!queue_.empty()) {
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        lock.lock();
        continue;
      }
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }

  // Set once a worker's query waits for the main thread.
  std::atomic<bool> worker_waiting{false};
  std::atomic<bool> worker_gave_up{false};

 private:
  template <class F>
  auto on_main(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (std::this_thread::get_id() == main_) return fn();
    auto done = std::make_shared<std::promise<R>>();
    auto answer = done->get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back([done, fn] { done->set_value(fn()); });
    }
    worker_waiting = true;
    cv_.notify_all();
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      worker_gave_up = true;
      return R{};
    }
    return answer.get();
  }

  std::thread::id main_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

TEST_F(SaveRestore, SavesOnAWorkerAndOnTheMainThreadOverlapWithoutWaiting) {
  MainThreadWindow window(std::this_thread::get_id());
  window.position = shell::PhysicalPosition{300, 200};
  std::atomic<bool> worker_done{false};
  std::thread worker([&] {
    save(app_, window);
    worker_done = true;
  });
  // The worker's save is under way and waits for the main thread; the main
  // thread saves too before it gets to the worker's query.
  window.serve_until([&] { return window.worker_waiting.load(); });
  save(app_, window);
  window.serve_until([&] { return worker_done.load(); });
  worker.join();
  EXPECT_FALSE(window.worker_gave_up) << "the worker's save was lost";
  EXPECT_EQ(test::read_file(file_), R"({"x":150.0,"y":100.0,"width":1320.0,"height":860.0,"maximized":false})");
}

}  // namespace
}  // namespace tamrisk::window_state
