#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "support/test_support.hpp"

namespace tamrisk::platform {
namespace {

using namespace std::chrono_literals;

SpawnSpec spec(std::string program, std::vector<std::string> args) {
  SpawnSpec s;
  s.program = std::move(program);
  s.args = std::move(args);
  return s;
}

TEST(Child, DroppedChildIsKilledAndReaped) {
  int pid = -1;
  {
    auto c = Child::spawn(spec("/bin/sleep", {"30"}));
    ASSERT_TRUE(c.ok());
    pid = c->pid();
    auto status = c->try_wait();
    ASSERT_TRUE(status.ok());
    EXPECT_FALSE(status->has_value()) << "still running";
  }
  EXPECT_FALSE(test::process_exists(pid));
}

// A child starts with every signal at its default, whatever this process
// ignores: SIGPIPE of our own, SIGHUP when the program was started by nohup.
TEST(Child, StartsWithNoSignalIgnored) {
  struct sigaction ignore {}, old_hup {}, old_term {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGHUP, &ignore, &old_hup), 0);
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &old_term), 0);
  auto c = Child::spawn(spec("/bin/sh", {"-c", "grep SigIgn /proc/$$/status"}));
  ::sigaction(SIGHUP, &old_hup, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  ASSERT_TRUE(c.ok());
  const auto cap = read_both(c->take_stdout(), c->take_stderr(), {4096, 4096}, Clock::now() + 60s);
  ASSERT_TRUE(c->wait().ok());
  ASSERT_EQ(cap.out.rfind("SigIgn:\t", 0), 0u) << cap.out;
  // The C library keeps its own two real-time signals (32 and 33) ignored in
  // what posix_spawn starts; nobody else sends them.
  const auto ignored = std::stoull(cap.out.substr(8), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffULL, 0u) << cap.out;
}

// The way out ends every child still running, also those a thread holds and
// would have ended only in a destructor that `_Exit` skips; nothing starts after.
[[noreturn]] void end_children_and_report() {
  auto held = Child::spawn(spec("/bin/sleep", {"30"}));
  auto other = Child::spawn(spec("/bin/sleep", {"30"}));
  if (!held.ok() || !other.ok()) std::_Exit(2);
  const pid_t held_pid = held->pid();
  const pid_t other_pid = other->pid();
  std::thread waiter([c = std::move(held).value()]() mutable { (void)c.wait(); });
  end_children();
  waiter.join();
  const bool gone = !test::process_exists(held_pid) && !test::process_exists(other_pid);
  const bool refused = !Child::spawn(spec("/bin/true", {})).ok();
  std::_Exit(gone && refused ? 0 : 1);
}

// In a process of its own: it closes the process's child table for good.
TEST(ChildDeathTest, TheWayOutEndsEveryRunningChild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(end_children_and_report(), ::testing::ExitedWithCode(0), "");
}

// A child of its own group takes whatever it started along when it ends or is
// killed: nothing of the run outlives it.
TEST(Child, AGroupOfItsOwnEndsWithItsLeader) {
  test::TempFolder dir;
  const auto pids = dir / "pids";
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "exited");
    auto s = spec("/bin/sh", {"-c", "sleep 30 & echo $! > " + pids.string() + "; " + (killed ? "sleep 30" : "exit 0")});
    s.own_group = true;
    auto c = Child::spawn(s);
    ASSERT_TRUE(c.ok());
    const int left = test::read_pid(pids);
    EXPECT_TRUE(test::process_exists(left));
    if (killed) {
      c->kill_and_reap();
    } else {
      auto status = c->wait();
      ASSERT_TRUE(status.ok());
      EXPECT_TRUE(status->success());
    }
    EXPECT_TRUE(test::eventually([&] { return !test::process_exists(left); }));
    test::fs::remove(pids);
  }
}

// A child started with a grace is asked to end first (SIGTERM) and given its
// time: one that ends what it started outside its group then leaves nothing
// behind, where it is killed and on the way out. One that lets the request
// go by is killed once the grace is over.
SpawnSpec cleaning_up(const test::fs::path& pids) {
  auto s = spec("/bin/sh", {"-c", "trap 'kill $(cat " + pids.string() + "); exit 0' TERM; setsid sleep 30 & echo $! > " +
                                      pids.string() + "; while :; do sleep 0.05; done"});
  s.own_group = true;
  s.term_grace = 10s;
  return s;
}

[[noreturn]] void end_children_with_grace_and_report(const test::fs::path& pids) {
  auto c = Child::spawn(cleaning_up(pids));
  if (!c.ok()) std::_Exit(2);
  const int escaped = test::read_pid(pids);
  end_children();
  std::_Exit(test::eventually([&] { return !test::process_exists(escaped); }) ? 0 : 1);
}

TEST(Child, AChildWithAGraceIsAskedToEndFirst) {
  test::TempFolder dir;
  const auto pids = dir / "pids";
  {
    auto c = Child::spawn(cleaning_up(pids));
    ASSERT_TRUE(c.ok());
    const int escaped = test::read_pid(pids);
    c->kill_and_reap();
    const auto ended = c->wait();
    ASSERT_TRUE(ended.ok());
    EXPECT_TRUE(ended->exited() && ended->code() == 0) << "killed before it could clean up";
    EXPECT_TRUE(test::eventually([&] { return !test::process_exists(escaped); })) << "left running: " << escaped;
    test::fs::remove(pids);
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(end_children_with_grace_and_report(pids), ::testing::ExitedWithCode(0), "");

  const auto deaf_ready = dir / "deaf";
  auto deaf = spec("/bin/sh", {"-c", "trap '' TERM; echo > " + deaf_ready.string() + "; while :; do sleep 0.05; done"});
  deaf.own_group = true;
  deaf.term_grace = 200ms;
  auto d = Child::spawn(deaf);
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(test::eventually([&] { return test::fs::exists(deaf_ready); }));
  d->kill_and_reap();
  const auto killed = d->wait();
  ASSERT_TRUE(killed.ok());
  EXPECT_TRUE(killed->signaled() && killed->signal() == SIGKILL);
}

TEST(Child, WaitUntilReportsExitOrDeadline) {
  auto sleeper = Child::spawn(spec("/bin/sleep", {"30"}));
  ASSERT_TRUE(sleeper.ok());
  auto r = sleeper->wait_until(Clock::now() + 50ms);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());

  auto quick = Child::spawn(spec("/bin/sh", {"-c", "exit 3"}));
  ASSERT_TRUE(quick.ok());
  auto q = quick->wait_until(Clock::now() + 10s);
  ASSERT_TRUE(q.ok() && q->has_value());
  EXPECT_TRUE((*q)->exited());
  EXPECT_EQ((*q)->code(), 3);
}

TEST(Child, ChildDoesNotInheritOurIgnoredSigpipe) {
  ::signal(SIGPIPE, SIG_IGN);
  auto c = Child::spawn(spec("/bin/cat", {"/proc/self/status"}));
  ASSERT_TRUE(c.ok());
  auto cap = read_both(c->take_stdout(), c->take_stderr(), {1 << 20, 1 << 16}, Clock::now() + 10s);
  const auto at = cap.out.find("SigIgn:");
  ASSERT_NE(at, std::string::npos);
  const auto ignored = std::stoull(cap.out.substr(at + 7), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE reached the child as ignored";
}

TEST(ReadBoth, StopFlagEndsTheRead) {
  auto c = Child::spawn(spec("/bin/sleep", {"30"}));
  ASSERT_TRUE(c.ok());
  std::atomic<bool> stop{true};
  auto cap = read_both(c->take_stdout(), c->take_stderr(), {10, 10}, Clock::now() + 10s, &stop);
  EXPECT_TRUE(cap.stopped);
  EXPECT_FALSE(cap.timed_out);
}

}  // namespace
}  // namespace tamrisk::platform
