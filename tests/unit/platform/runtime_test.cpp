#include "platform/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <sched.h>
#include <thread>
#include <stdexcept>

#include "support/test_support.hpp"

namespace tamrisk::platform {
namespace {

using namespace std::chrono_literals;

// Command bodies block on child processes; many of them at once must not
// starve each other, so every one of these tasks has to be running together
// before any may finish.
// Containers and `taskset` give a process fewer processors than the machine
// has; the pools and the package check count those.
TEST(Runtime, ProcessorsAreCountedByAffinity) {
  std::size_t counted = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    counted = usable_processors();
  }).join();
  EXPECT_EQ(counted, 1u);
  EXPECT_GE(usable_processors(), 1u);
}

TEST(Runtime, BlockedTasksDoNotStarveLaterOnes) {
  Runtime rt(64);
  constexpr int kTasks = 40;
  std::latch all_running(kTasks);
  std::atomic<int> finished{0};
  for (int i = 0; i < kTasks; ++i) {
    rt.spawn([&] {
      all_running.count_down();
      all_running.wait();
      ++finished;
    });
  }
  EXPECT_TRUE(test::eventually([&] { return finished.load() == kTasks; })) << finished.load();
}

TEST(Runtime, BlockingPoolGivesResultsAndExceptions) {
  Runtime rt;
  auto value = rt.spawn_blocking([] { return 41 + 1; });
  auto failure = rt.spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(value.get(), 42);
  EXPECT_THROW(failure.get(), std::runtime_error);
}

TEST(Runtime, AFailingTaskDoesNotTakeThePoolDown) {
  Runtime rt(2);
  rt.spawn([] { throw std::runtime_error("task fault"); });
  std::promise<int> p;
  auto f = p.get_future();
  rt.spawn([&] { p.set_value(7); });
  ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(f.get(), 7);
}

}  // namespace
}  // namespace tamrisk::platform
