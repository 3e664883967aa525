#include "shell/single_instance.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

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
    first.listen([&] {
      ++raised;
      return true;
    });
    SingleInstance second = SingleInstance::acquire(dir);
    EXPECT_EQ(second.role(), SingleInstance::Role::secondary);
    EXPECT_EQ(second.raise_or_take_over(60s), SingleInstance::Start::raised);
    EXPECT_EQ(second.raise_or_take_over(60s), SingleInstance::Start::raised);
    EXPECT_EQ(raised.load(), 2);
    EXPECT_EQ(second.role(), SingleInstance::Role::secondary);
    // Another folder is another instance.
    SingleInstance elsewhere = SingleInstance::acquire(home / "other");
    EXPECT_EQ(elsewhere.role(), SingleInstance::Role::primary);
  }
  SingleInstance again = SingleInstance::acquire(dir);
  EXPECT_EQ(again.role(), SingleInstance::Role::primary);
  EXPECT_EQ(again.raise_or_take_over(100ms), SingleInstance::Start::primary) << "only a secondary asks";
}

TEST(SingleInstance, APrimaryThatDoesNotListenLetsTheAskerGiveUp) {
  test::TempFolder home;
  SingleInstance first = SingleInstance::acquire(home.path());
  ASSERT_EQ(first.role(), SingleInstance::Role::primary);
  SingleInstance second = SingleInstance::acquire(home.path());
  // An asker that never gave up would not come back from here.
  EXPECT_EQ(second.raise_or_take_over(200ms), SingleInstance::Start::gave_up);
}

// The first instance has begun its way out (it refuses), has no window to
// raise, or does not answer at all: a later start waits for it to be gone,
// then holds the lock itself and raises for the starts after it.
TEST(SingleInstance, AStartThatIsNotRaisedWaitsForTheFirstToEndAndTakesOver) {
  enum class First { refusing, without_window, silent };
  for (const First how : {First::refusing, First::without_window, First::silent}) {
    SCOPED_TRACE(static_cast<int>(how));
    test::TempFolder home;
    std::atomic<int> asked{0};
    auto first = std::make_unique<SingleInstance>(SingleInstance::acquire(home.path()));
    ASSERT_EQ(first->role(), SingleInstance::Role::primary);
    if (how != First::silent) {
      first->listen([&] {
        ++asked;
        return false;
      });
    }
    if (how == First::refusing) first->refuse_raises();

    SingleInstance second = SingleInstance::acquire(home.path());
    ASSERT_EQ(second.role(), SingleInstance::Role::secondary);
    if (how == First::refusing) {
      EXPECT_EQ(second.raise_or_take_over(300ms), SingleInstance::Start::gave_up);
      EXPECT_EQ(asked.load(), 0) << "an instance on its way out asks its window nothing";
    }
    auto start = std::async(std::launch::async, [&] { return second.raise_or_take_over(10min); });
    // Turned away twice, it is still there asking.
    if (how == First::without_window) {
      ASSERT_TRUE(test::eventually([&] { return asked.load() >= 2; }, 60s));
    }
    EXPECT_EQ(start.wait_for(0s), std::future_status::timeout) << "it gave up while the first still ran";
    first.reset();
    ASSERT_EQ(start.wait_for(60s), std::future_status::ready);
    ASSERT_EQ(start.get(), SingleInstance::Start::primary);
    EXPECT_EQ(second.role(), SingleInstance::Role::primary);

    std::atomic<int> raised{0};
    second.listen([&] {
      ++raised;
      return true;
    });
    SingleInstance third = SingleInstance::acquire(home.path());
    ASSERT_EQ(third.role(), SingleInstance::Role::secondary);
    EXPECT_EQ(third.raise_or_take_over(60s), SingleInstance::Start::raised);
    EXPECT_EQ(raised.load(), 1);
  }
}

TEST(SingleInstance, AStartGivesUpOnAFirstThatNeitherRaisesNorEnds) {
  test::TempFolder home;
  SingleInstance first = SingleInstance::acquire(home.path());
  first.listen([] { return false; });
  SingleInstance second = SingleInstance::acquire(home.path());
  EXPECT_EQ(second.raise_or_take_over(300ms), SingleInstance::Start::gave_up);
  EXPECT_EQ(second.role(), SingleInstance::Role::secondary);
}

TEST(SingleInstance, NoFolderMeansNoLock) {
  test::TempFolder home;
  test::write_file(home / "data", "a file where the folder should be");
  SingleInstance a = SingleInstance::acquire(home / "data" / "app.tamrisk.desktop");
  EXPECT_EQ(a.role(), SingleInstance::Role::unavailable);
}

}  // namespace
}  // namespace tamrisk::shell
