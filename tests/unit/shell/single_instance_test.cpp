#include "shell/single_instance.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "support/test_support.hpp"

namespace tamrisk::shell {
namespace {

using namespace std::chrono_literals;

TEST(SingleInstance, SecondStartReachesTheFirstAndTakesOverWhenItIsGone) {
  test::TempFolder home;
  const auto dir = home / "data" / "app.tamrisk.desktop";
  std::atomic<int> raised{0};
  {
    SingleInstance first = SingleInstance::acquire(dir);
    ASSERT_EQ(first.role(), SingleInstance::Role::primary);
    first.listen([&] { ++raised; });
    SingleInstance second = SingleInstance::acquire(dir);
    EXPECT_EQ(second.role(), SingleInstance::Role::secondary);
    EXPECT_TRUE(second.notify_primary(60s));
    EXPECT_TRUE(second.notify_primary(60s));
    EXPECT_EQ(raised.load(), 2);
    // Another folder is another instance.
    SingleInstance elsewhere = SingleInstance::acquire(home / "other");
    EXPECT_EQ(elsewhere.role(), SingleInstance::Role::primary);
  }
  SingleInstance again = SingleInstance::acquire(dir);
  EXPECT_EQ(again.role(), SingleInstance::Role::primary);
  EXPECT_FALSE(again.notify_primary(100ms)) << "only a secondary asks";
}

TEST(SingleInstance, APrimaryThatDoesNotListenLetsTheAskerGiveUp) {
  test::TempFolder home;
  SingleInstance first = SingleInstance::acquire(home.path());
  ASSERT_EQ(first.role(), SingleInstance::Role::primary);
  SingleInstance second = SingleInstance::acquire(home.path());
  // An asker that never gave up would not come back from here.
  EXPECT_FALSE(second.notify_primary(200ms));
}

TEST(SingleInstance, NoFolderMeansNoLock) {
  test::TempFolder home;
  test::write_file(home / "data", "a file where the folder should be");
  SingleInstance a = SingleInstance::acquire(home / "data" / "app.tamrisk.desktop");
  EXPECT_EQ(a.role(), SingleInstance::Role::unavailable);
}

}  // namespace
}  // namespace tamrisk::shell
