// The sign-in preparation worker against the bundled client and small scripts
// standing in for clients that misbehave.
#include "account/login_prepare.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <thread>

#include "support/appstore.hpp"
#include "support/test_support.hpp"

namespace tamrisk::login_prepare {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::fs::path;

// Runs the preparation worker against shell scripts or the bundled client and watches its status
// from outside. A test builds a control through control_with, starts the worker with spawn_worker
// and polls with eventually, because the worker goes on by itself meanwhile. Scripts log each run
// and often wait for a file named "go", which lets a test hold the worker in a state until it has
// been looked at. The line parser and the line reader are tested alone, without a worker.
class PrepareTest : public ::testing::Test {
 protected:
  // A short tick makes the countdowns between runs fast; silence is how long a client may print
  // nothing. The call replaces the fixture's control, so a test that calls it again must stop the
  // earlier worker itself: TearDown sees only the last one.
  std::shared_ptr<PrepareControl> control_with(path tool, std::chrono::milliseconds tick,
                                               std::chrono::milliseconds silence = 10s) {
    PrepareSettings s;
    // The path is captured by value, because the finder is called after this function has
    // returned.
    s.find_tool = [tool] { return std::optional<path>(tool); };
    s.sap_dir = folder.sap();
    s.tick = tick;
    s.silence = silence;
    control = std::make_shared<PrepareControl>(std::move(s));
    return control;
  }
  // A client script; `runs` counts its runs.
  path script(const std::string& body) {
    // The run is logged before the body starts. A client that hangs or fails is therefore counted
    // too, and a body can learn its own number by counting the lines.
    const path p = folder.root() / "client";
    test::write_script(p, "#!/bin/sh\necho run >> '" + runs().string() + "'\n" + body);
    return p;
  }
  path runs() const { return folder.root() / "runs"; }
  // The countdowns' second, taken by the worker at its next wait.
  static void set_tick(PrepareControl& c, std::chrono::milliseconds tick) {
    // The worker uses the tick while it is running, so it may be changed only under this mutex.
    std::lock_guard lock(c.wake_mutex);
    c.tick = tick;
  }
  std::size_t run_count() const {
    std::error_code ec;
    // The file appears with the first run; until then the count is zero.
    if (!test::fs::exists(runs(), ec)) return 0;
    const std::string s = test::read_file(runs());
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
  }
  // Runs also when an assertion has ended the test early. Stopping is only a request, so the
  // worker's end is waited for before the folder it works in goes away.
  void TearDown() override {
    if (control) {
      control->stop();
      EXPECT_TRUE(eventually([&] { return !control->worker_alive(); }));
    }
  }

  // Declared before the control and so destroyed after it.
  test::AppStoreFolder folder;
  std::shared_ptr<PrepareControl> control;
};

// Ready counts only as the boolean true: false falls through to the error, and 1 falls through to
// the progress. Progress needs two whole numbers that are not negative. The parser passes 700 of
// 500 on as it stands; the limit is applied later, in the status.
TEST(PrepareLines, AreReadByTheFirstRowThatMatches) {
  using K = PrepareLine::Kind;
  const std::vector<std::tuple<std::string, K, std::uint64_t, std::uint64_t, std::string>> cases = {
      {R"({"ready": true, "error": "disk"})", K::ready, 0, 0, ""},
      {R"({"ready": false, "error": "disk"})", K::error, 0, 0, "disk"},
      {R"({"ready": 1, "done": 3, "total": 9})", K::progress, 3, 9, ""},
      {R"({"done": 700, "total": 500})", K::progress, 700, 500, ""},
      {R"({"done": -1, "total": 500})", K::other, 0, 0, ""},
      {R"({"done": 1.5, "total": 500})", K::other, 0, 0, ""},
      {R"({"error": 5})", K::other, 0, 0, ""},
      {R"([1, 2])", K::other, 0, 0, ""},
      {"not json", K::other, 0, 0, ""},
  };
  for (const auto& [line, kind, done, total, error] : cases) {
    const auto p = parse_prepare_line(line);
    EXPECT_EQ(p.kind, kind) << line;
    EXPECT_EQ(p.done, done) << line;
    EXPECT_EQ(p.total, total) << line;
    EXPECT_EQ(p.error, error) << line;
  }
}

// Carriage returns are trimmed only at the end of a line, so "c\rlast" stays whole. A line that is
// not UTF-8 gives an error but does not end the reading, and a last line without a line feed is
// still delivered before the end.
TEST(PrepareLines, AreSplitAtLineFeedsAndMustBeUtf8) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string bytes = "a\r\nb\r\n\r\nbad\xff\nc\rlast";
  // The few bytes fit into the pipe's buffer, so the write finishes although nobody reads yet.
  // Closing the writing end afterwards is what lets the reader see the end.
  ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fds[1]);
  LineReader reader(fds[0], 5s);
  using R = LineReader::Read;
  const std::vector<std::pair<R, std::string>> want = {
      {R::line, "a"}, {R::line, "b"}, {R::line, ""}, {R::error, ""}, {R::line, "c\rlast"}, {R::end, ""}};
  for (const auto& [kind, text] : want) {
    std::string line;
    EXPECT_EQ(reader.read_line_trimmed(line), kind);
    if (kind == R::line) {
      EXPECT_EQ(line, text);
    }
  }
  ::close(fds[0]);
}

// This is also the status of a control whose worker was never started: it says running from the
// beginning.
TEST(PrepareLines, StatusJsonKeepsItsKeyOrderAndNullReason) {
  EXPECT_EQ(PrepareStatus{}.to_json().dump(),
            R"({"state":"running","done":0,"total":0,"attempt":0,"retryIn":0,"reason":null})");
}

TEST_F(PrepareTest, ProgressThenReady) {
  const path go = folder.root() / "go";
  // The client reports progress and then holds until the test creates the file, so the running
  // state can be examined without a race.
  auto c = control_with(script("echo '{\"done\": 700, \"total\": 500}'\n"
                               "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\n"
                               "echo '{\"ready\": true}'\n"),
                        50ms);
  spawn_worker(c);
  ASSERT_TRUE(eventually([&] { return c->status().total == 500; }));
  // The client reported 700 of 500; the status caps done at the total.
  EXPECT_EQ(c->status().to_json().dump(),
            R"({"state":"running","done":500,"total":500,"attempt":0,"retryIn":0,"reason":null})");
  EXPECT_FALSE(c->is_ready());
  test::write_file(go, "");
  ASSERT_TRUE(eventually([&] { return c->is_ready(); }));
  EXPECT_TRUE(eventually([&] { return !c->worker_alive(); }));
}

TEST_F(PrepareTest, BundledClientErrorThenReady) {
  // The client is set to fail once with "disk" and then to succeed with a total of 4000.
  folder.write(Json{{"accounts", Json::array()}, {"apps", Json::array()},
                    {"prepare", Json{{"failures", 1}, {"error", "disk"}, {"total", 4000}}}});
  // The first wait is five ticks, here about half a second, which leaves the polling time to see
  // the waiting state.
  auto c = control_with(test::ipatool_path(), 100ms);
  spawn_worker(c);
  ASSERT_TRUE(eventually([&] { return c->status().state == "waiting"; }));
  EXPECT_EQ(c->status().reason, "disk");
  EXPECT_EQ(c->status().attempt, 1u);
  ASSERT_TRUE(eventually([&] { return c->is_ready(); }));
  // Success clears the reason and the countdown but keeps the count of failed attempts.
  EXPECT_EQ(c->status().to_json().dump(),
            R"({"state":"ready","done":4000,"total":4000,"attempt":1,"retryIn":0,"reason":null})");
}

TEST_F(PrepareTest, ARunWithoutAResultWaitsFiveSeconds) {
  // Ending silently, and printing nothing for longer than allowed, both count
  // as a network failure.
  for (const std::string body : {"exit 0\n", "echo '{\"ready\": false}'\n", "exec sleep 30\n"}) {
    SCOPED_TRACE(body);
    // With a tick of ten seconds the countdown still shows its full 5 when the status is compared.
    // The silence of 300 ms cuts the third client short.
    auto c = control_with(script(body), 10s, 300ms);
    spawn_worker(c);
    ASSERT_TRUE(eventually([&] { return c->status().state == "waiting"; }));
    EXPECT_EQ(c->status().to_json().dump(),
              R"({"state":"waiting","done":0,"total":0,"attempt":1,"retryIn":5,"reason":"network"})");
    // The next round replaces the control and rewrites the script, so this worker has to be gone
    // first.
    c->stop();
    ASSERT_TRUE(eventually([&] { return !c->worker_alive(); }));
  }
}

// The first run and three retries make four runs, so the failed state shows attempt 3.
TEST_F(PrepareTest, TheFourthFailureFailsAndARetryStartsOver) {
  // Every run fails; the fourth only once the test lets it.
  const path go = folder.root() / "go";
  // Every run prints ready and then an error, and still counts as failed: a ready line does not
  // settle the run while the client goes on to report an error. The fourth run finds four lines in
  // the log and waits for the file.
  auto c = control_with(script("if [ \"$(wc -l < '" + runs().string() + "')\" -eq 4 ]; then\n"
                               "  while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done\n"
                               "fi\n"
                               "echo '{\"ready\": true}'\necho '{\"error\": \"disk\"}'\n"),
                        5ms, 600s);
  spawn_worker(c);
  ASSERT_TRUE(eventually([&] { return run_count() == 4; }));
  // From here on a countdown outlasts the test: the failed state and the next
  // wait stay until looked at.
  set_tick(*c, 600s);
  test::write_file(go, "");
  ASSERT_TRUE(eventually([&] { return c->status().state == "failed"; }));
  EXPECT_EQ(c->status().to_json().dump(),
            R"({"state":"failed","done":0,"total":0,"attempt":3,"retryIn":0,"reason":"disk"})");
  EXPECT_EQ(run_count(), 4u);
  ASSERT_TRUE(retry(c));
  // The count starts again: the next failure waits for the first retry.
  ASSERT_TRUE(eventually([&] { return run_count() == 5 && c->status().state == "waiting"; }));
  EXPECT_EQ(c->status().attempt, 1u);
}

// A client that reports "cancelled" ends its worker without a countdown, and the status stays at
// running. A retry then has to start a new worker, unlike in the next test, where it only leaves a
// wake-up.
TEST_F(PrepareTest, ARetryAfterTheClientCancelledStartsAWorker) {
  auto c = control_with(script("if [ \"$(wc -l < '" + runs().string() + "')\" -lt 2 ]; then echo '{\"error\": \"cancelled\"}';"
                               " else echo '{\"ready\": true}'; fi\n"),
                        50ms);
  spawn_worker(c);
  ASSERT_TRUE(eventually([&] { return run_count() == 1 && !c->worker_alive(); }));
  EXPECT_EQ(c->status().state, "running");
  ASSERT_TRUE(retry(c));
  ASSERT_TRUE(eventually([&] { return c->is_ready(); }));
  // Ready stays ready.
  const auto before = c->status();
  ASSERT_TRUE(retry(c));
  EXPECT_EQ(c->status(), before);
}

TEST_F(PrepareTest, ARetryOnlyWakesAndStartsNoWorkerOfItsOwn) {
  auto c = control_with(script("echo '{\"ready\": true}'\n"), 50ms);
  // No worker was ever started, or the last one was stopped for an update
  // that then failed and the updater has not let it run again yet.
  for (const bool stopped_before : {false, true}) {
    if (stopped_before) {
      // Stopping and then clearing the stop leaves a control that may run again but has no worker.
      c->stop();
      c->clear_stop();
    }
    ASSERT_TRUE(retry(c));
    EXPECT_FALSE(c->worker_alive()) << stopped_before;
    EXPECT_EQ(c->status().state, "running");
    EXPECT_TRUE(c->wake) << "the retry is a wake-up for the next wait";
  }
  // A worker stopped at exit is not started again by a retry either.
  c->stop();
  // The stop is not cleared this time, so the new worker ends before it runs the client, as the
  // empty log shows at the end.
  spawn_worker(c);
  ASSERT_TRUE(eventually([&] { return !c->worker_alive(); }));
  ASSERT_TRUE(retry(c));
  EXPECT_FALSE(c->worker_alive());
  EXPECT_EQ(run_count(), 0u);
}

// A finder that returns no path brings the worker to failed, and retry hands its caller an error
// with the same code instead of a wake-up.
TEST_F(PrepareTest, AMissingClientFailsAndRetryRefuses) {
  PrepareSettings s;
  s.find_tool = [] { return std::optional<path>(); };
  s.sap_dir = folder.sap();
  control = std::make_shared<PrepareControl>(std::move(s));
  spawn_worker(control);
  ASSERT_TRUE(eventually([&] { return control->status().state == "failed"; }));
  EXPECT_EQ(control->status().reason, "missing_tool");
  auto r = retry(control);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "missing_tool");
  EXPECT_EQ(r.error().message, "Вход в аккаунт недоступен. Переустановите приложение.");
}

TEST_F(PrepareTest, AHeldLockKeepsTheClientFromRunningUntilStopped) {
  test::fs::create_directories(folder.sap());
  // A flock belongs to the open file, not to the process, so this descriptor keeps out the worker
  // in the same process. O_CLOEXEC keeps programs started meanwhile from inheriting the lock.
  const int held = ::open((folder.sap() / ".prepare.lock").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto c = control_with(script("echo '{\"ready\": true}'\n"), 20ms);
  spawn_worker(c);
  // Twice the worker takes a wake-up in its wait between two tries of the lock.
  for (int i = 0; i < 2; ++i) {
    {
      // The flag is set under the mutex the worker waits with, so the wake-up cannot slip in
      // between its check and its sleep.
      std::lock_guard lock(c->wake_mutex);
      c->wake = true;
    }
    c->signal.notify_all();
    // A cleared flag shows that the worker took the wake-up, and it still must not have run the
    // client.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(c->wake_mutex);
      return !c->wake;
    }));
  }
  EXPECT_EQ(run_count(), 0u);
  EXPECT_EQ(c->status().state, "running");
  c->stop();
  EXPECT_TRUE(eventually([&] { return !c->worker_alive(); }));
  ::close(held);
  // Counted again after the lock is free: a stopped worker must not use the chance to start the
  // client.
  EXPECT_EQ(run_count(), 0u);
}

TEST_F(PrepareTest, ALockFileThatIsNoPlainFileHoldsNothingUp) {
  // A pipe in the lock file's place would keep an opening for writing waiting
  // for a reader for good: the preparation goes on without the lock instead.
  test::fs::create_directories(folder.sap());
  ASSERT_EQ(::mkfifo((folder.sap() / ".prepare.lock").c_str(), 0600), 0);
  auto c = control_with(script("echo '{\"ready\": true}'\n"), 20ms);
  spawn_worker(c);
  EXPECT_TRUE(eventually([&] { return c->is_ready(); }));
}

TEST_F(PrepareTest, StopKillsARunningClient) {
  const path pid = folder.root() / "pid";
  // The exec keeps the process number the shell has just written, so the file names the sleep
  // itself. With both times at ten minutes, only the stop can end the run.
  auto c = control_with(script("echo $$ > '" + pid.string() + "'\nexec sleep 600\n"), 600s, 600s);
  spawn_worker(c);
  const int client = test::read_pid(pid);
  c->stop();
  // Neither the client's ten minutes nor its silence are waited out.
  ASSERT_TRUE(eventually([&] { return !c->worker_alive(); }, 120s));
  // Looked at once the worker has ended, since it must not leave its client behind.
  EXPECT_FALSE(test::process_exists(client));
}

}  // namespace
}  // namespace tamrisk::login_prepare
