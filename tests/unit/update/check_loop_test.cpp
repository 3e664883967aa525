#include <gtest/gtest.h>

#include "update_fakes.hpp"

namespace tamrisk::app_update::testing {
namespace {

using Kind = FakeTime::Kind;
using std::chrono::milliseconds;
using std::chrono::seconds;

util::Result<std::optional<shell::Update>, std::string> offer(const std::string& version) {
  return std::optional<shell::Update>(update_record(version));
}
util::Result<std::optional<shell::Update>, std::string> nothing() { return std::optional<shell::Update>(); }
util::Result<std::optional<shell::Update>, std::string> failure(const std::string& text) { return util::Err{text}; }

// ---------------------------------------------------------------------------
// Start

struct AttemptCase {
  const char* name;
  std::optional<std::string> content;  // nothing: no file
  std::uint8_t status;
  bool kept;
  friend void PrintTo(const AttemptCase& c, std::ostream* os) { *os << c.name; }
};

class StartWithAttempt : public ::testing::TestWithParam<AttemptCase> {};

TEST_P(StartWithAttempt, SettlesTheEarlierInstallation) {
  const auto& c = GetParam();
  // A build without an update key runs no checks, but an installation made
  // by an earlier build is settled all the same.
  for (const bool configured : {true, false}) {
    SCOPED_TRACE(configured ? "with update key" : "without update key");
    UpdateFixture f(std::nullopt, configured);
    if (c.content) test::write_file(f.attempt_file(), *c.content);
    ::testing::internal::CaptureStderr();
    f.globals->init(f.app);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.globals->status.load(), c.status);
    EXPECT_EQ(fs::exists(f.attempt_file()), c.kept);
    EXPECT_EQ(f.globals->handle(), &f.app);
    EXPECT_EQ(static_cast<bool>(f.spawned), configured) << "the check loop starts only with a key";
    if (c.status == 3) {
      EXPECT_EQ(f.globals->update_header_value(), "install_failed");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, StartWithAttempt,
                         ::testing::Values(AttemptCase{"newer_with_line_end", "0.14.44\n", 3, true},
                                           AttemptCase{"running_version", "0.14.43", 0, false},
                                           AttemptCase{"older", " 0.14.42 ", 0, false},
                                           AttemptCase{"garbage", "garbage", 0, false},
                                           AttemptCase{"empty", "", 0, false},
                                           AttemptCase{"not_utf8", "0.14.44\xff", 0, true},
                                           AttemptCase{"absent", std::nullopt, 0, false}));

TEST(Start, WhereSelfUpdateIsImpossibleOnlyTheHandleIsStored) {
  UpdateFixture f(fs::path("/media/usb/Zembra.app/tamrisk"));
  test::write_file(f.attempt_file(), "0.14.43");
  f.globals->init(f.app);
  EXPECT_EQ(f.globals->handle(), &f.app);
  EXPECT_FALSE(f.spawned);
  EXPECT_TRUE(fs::exists(f.attempt_file()));
  EXPECT_EQ(f.globals->update_header_value(), "mounted");
  // A second handle does not replace the first.
  FakeApp other;
  f.globals->init(other);
  EXPECT_EQ(f.globals->handle(), &f.app);
}

TEST(Start, ABuildWithoutAnUpdateKeySaysSoOnceAndChecksNothing) {
  UpdateFixture f(std::nullopt, /*configured=*/false);
  ::testing::internal::CaptureStderr();
  f.globals->init(f.app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Updates are not configured: this build has no update public key\n");
  EXPECT_FALSE(f.spawned) << "no check loop";
  EXPECT_EQ(f.globals->handle(), &f.app);
}

// ---------------------------------------------------------------------------
// One check

TEST(Check, FoundDownloadedReadyWithThrottledProgress) {
  UpdateFixture f;
  f.script.checks = {offer("0.14.44")};
  // Chunks at 0, 100, 249, 250, 400, 600 and 850 ms; the total is announced.
  const std::vector<int> at = {0, 100, 249, 250, 400, 600, 850};
  f.script.download = [&](const shell::Update&, const shell::SelfUpdater::ChunkFn& chunk,
                          const std::atomic<bool>*) -> util::Result<std::string, std::string> {
    int now = 0;
    for (int t : at) {
      f.time.advance(milliseconds(t - now));
      now = t;
      chunk(10, 70);
    }
    return std::string("package");
  };
  f.globals->status = 2;
  f.globals->failed = true;
  ASSERT_TRUE(f.globals->check_and_download(f.app));
  auto progress = [](int downloaded) {
    return Event{"app-update-progress", Json{{"version", "0.14.44"}, {"downloaded", downloaded}, {"total", 70}}};
  };
  EXPECT_EQ(f.app.events(), (std::vector<Event>{{"app-update-found", "0.14.44"}, progress(10), progress(40),
                                                progress(60), progress(70), {"app-update-ready", "0.14.44"}}));
  EXPECT_EQ(f.pending_version(), "0.14.44");
  EXPECT_EQ(f.app.control->pending->bytes, "package");
  EXPECT_TRUE(f.globals->ready.load());
  EXPECT_EQ(f.globals->status.load(), 0);
  EXPECT_FALSE(f.globals->failed.load());
  EXPECT_EQ(f.globals->downloaded.load(), 70u);
  EXPECT_EQ(f.globals->total.load(), 70u);
  EXPECT_EQ(f.found(), "0.14.44");
  EXPECT_EQ(f.globals->downloaded_version, platform::SemVer::parse("0.14.44"));
  EXPECT_EQ(f.globals->update_header_value(), "ready");
}

TEST(Check, NoAnnouncedLengthKeepsTotalNull) {
  UpdateFixture f;
  f.script.checks = {offer("0.14.44")};
  f.script.download = [&](const shell::Update&, const shell::SelfUpdater::ChunkFn& chunk,
                          const std::atomic<bool>*) -> util::Result<std::string, std::string> {
    chunk(5, std::nullopt);
    f.time.advance(milliseconds(300));
    chunk(5, std::nullopt);
    return std::string("p");
  };
  ASSERT_TRUE(f.globals->check_and_download(f.app));
  const auto events = f.app.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].payload.dump(), R"({"version":"0.14.44","downloaded":5,"total":null})");
  EXPECT_EQ(events[2].payload.dump(), R"({"version":"0.14.44","downloaded":10,"total":null})");
  EXPECT_EQ(f.globals->state(*f.app.control)["total"], nullptr);
}

TEST(Check, DownloadFailureKeepsTheOlderPendingUpdate) {
  UpdateFixture f;
  f.put_pending("0.14.44");
  f.globals->ready = true;
  f.script.checks = {offer("0.14.45")};
  f.script.download = [](const shell::Update&, const shell::SelfUpdater::ChunkFn&,
                         const std::atomic<bool>*) -> util::Result<std::string, std::string> {
    return util::Err{std::string("download failed: HTTP 404")};
  };
  auto r = f.globals->check_and_download(f.app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "download failed: HTTP 404");
  EXPECT_EQ(f.app.events(), (std::vector<Event>{{"app-update-found", "0.14.45"}, {"app-update-failed", "0.14.45"}}));
  EXPECT_EQ(f.pending_version(), "0.14.44");  // still installable
  EXPECT_TRUE(f.globals->ready.load());
  EXPECT_EQ(f.globals->status.load(), 2);
  EXPECT_TRUE(f.globals->failed.load());
  // With an installation failure on record the status stays.
  f.globals->status = 3;
  EXPECT_FALSE(f.globals->check_and_download(f.app));
  EXPECT_EQ(f.globals->status.load(), 3);
}

TEST(Check, FailureEventsDependOnWhatWasFound) {
  struct Case {
    const char* name;
    std::optional<std::string> found;
    std::optional<std::string> pending;
    std::vector<Event> events;
  };
  for (const auto& c : {Case{"nothing found", {}, {}, {{"app-update-check-failed", nullptr}}},
                        Case{"found not pending", "0.14.45", {}, {{"app-update-failed", "0.14.45"}}},
                        Case{"found other than pending", "0.14.45", "0.14.44", {{"app-update-failed", "0.14.45"}}},
                        Case{"found is pending", "0.14.44", "0.14.44", {}}}) {
    UpdateFixture f;
    f.globals->found_version = c.found;
    if (c.pending) f.put_pending(*c.pending);
    f.script.checks = {failure("manifest request failed: HTTP 500")};
    auto r = f.globals->check_and_download(f.app);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), "manifest request failed: HTTP 500");
    EXPECT_EQ(f.app.events(), c.events) << c.name;
    EXPECT_EQ(f.globals->status.load(), 1) << c.name;
    EXPECT_TRUE(f.globals->failed.load()) << c.name;
  }
  UpdateFixture setup_fails;
  setup_fails.script.setup_error = "no update public key configured";
  auto r = setup_fails.globals->check_and_download(setup_fails.app);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no update public key configured");
  EXPECT_EQ(setup_fails.globals->update_header_value(), "check_failed");
}

TEST(Check, WithdrawnThenNone) {
  UpdateFixture f;
  f.script.checks = {offer("0.14.44"), nothing()};
  ASSERT_TRUE(f.globals->check_and_download(f.app));
  test::write_file(f.attempt_file(), "0.14.44");
  f.globals->status = 3;
  f.app.clear_events();
  ASSERT_TRUE(f.globals->check_and_download(f.app));
  EXPECT_EQ(f.app.events(), (std::vector<Event>{{"app-update-withdrawn", nullptr}, {"app-update-none", nullptr}}));
  EXPECT_EQ(f.pending_version(), std::nullopt);
  EXPECT_FALSE(f.globals->ready.load());
  EXPECT_EQ(f.found(), std::nullopt);
  EXPECT_EQ(f.globals->status.load(), 0);  // also from 3
  EXPECT_TRUE(f.globals->no_release.load());
  EXPECT_FALSE(fs::exists(f.attempt_file()));
  // Nothing found before: only "none".
  f.app.clear_events();
  ASSERT_TRUE(f.globals->check_and_download(f.app));
  EXPECT_EQ(f.app.events(), (std::vector<Event>{{"app-update-none", nullptr}}));
}

// Raises the installing flag while it is asked, as an installation starting
// during a check would.
struct RaisingUpdater final : shell::SelfUpdater {
  explicit RaisingUpdater(UpdateControl& c) : c(c) {}
  util::Result<std::optional<shell::Update>, std::string> check(const std::atomic<bool>*) override {
    c.installing = true;
    return std::optional<shell::Update>();
  }
  util::Result<std::string, std::string> download(const shell::Update&, const ChunkFn&, const std::atomic<bool>*) override {
    return std::string();
  }
  util::Result<util::Unit, std::string> verify(const shell::Update&, std::string_view) override { return util::Unit{}; }
  util::Result<fs::path, std::string> install(const shell::Update&, std::string_view) override { return fs::path(); }
  UpdateControl& c;
};

TEST(Check, NoUpdateDuringAnInstallationKeepsThePendingUpdate) {
  UpdateFixture f;
  f.put_pending("0.14.44");
  f.globals->ready = true;
  f.script.checks = {nothing()};
  // While installing, a check returns at once without asking.
  f.app.control->installing = true;
  ASSERT_TRUE(f.globals->check_and_download(f.app));
  EXPECT_TRUE(f.app.events().empty());

  // An installation that starts while the endpoint is asked.
  f.app.control->installing = false;
  Dependencies d;
  d.running_version = "0.14.43";
  d.executable = [&] { return std::optional<fs::path>(f.root / "X.app" / "tamrisk"); };
  d.make_updater = [&](const LocationInfo&, const std::string&)
      -> util::Result<std::unique_ptr<shell::SelfUpdater>, std::string> {
    return std::unique_ptr<shell::SelfUpdater>(new RaisingUpdater(*f.app.control));
  };
  UpdateGlobals g(std::move(d));
  g.ready = true;
  ASSERT_TRUE(g.check_and_download(f.app));
  EXPECT_EQ(f.pending_version(), "0.14.44");
  EXPECT_TRUE(g.ready.load());
  EXPECT_EQ(f.app.event_names(), (std::vector<std::string>{"app-update-none"}));
}

TEST(Check, PendingVersionReportedAgainIsNotDownloaded) {
  UpdateFixture f;
  f.script.checks = {offer("0.14.44")};
  ASSERT_TRUE(f.globals->check_and_download(f.app));
  ASSERT_EQ(f.script.downloads.load(), 1);
  f.app.clear_events();
  f.globals->status = 1;
  f.globals->failed = true;
  // Same version again, found unchanged: nothing to tell.
  ASSERT_TRUE(f.globals->check_and_download(f.app));
  EXPECT_TRUE(f.app.events().empty());
  EXPECT_EQ(f.globals->status.load(), 0);
  EXPECT_FALSE(f.globals->failed.load());
  // The found version had moved on to another release: "ready" again.
  f.globals->found_version = "0.14.45";
  ASSERT_TRUE(f.globals->check_and_download(f.app));
  EXPECT_EQ(f.app.events(), (std::vector<Event>{{"app-update-ready", "0.14.44"}}));
  EXPECT_EQ(f.found(), "0.14.44");
  EXPECT_EQ(f.script.downloads.load(), 1);
}

// ---------------------------------------------------------------------------
// The loop

TEST(Loop, BacksOffExponentiallyUpToADay) {
  UpdateFixture f;
  f.script.checks = {failure("offline")};
  ::testing::internal::CaptureStderr();
  f.start_loop();
  for (int expected : {1800, 3600, 7200, 14400, 28800, 57600, 86400, 86400}) {
    auto check = f.time.next_wait();
    ASSERT_TRUE(check);
    EXPECT_EQ(check->kind, Kind::other);  // the check's own limit
    EXPECT_EQ(check->length, seconds(1800));
    auto backoff = f.time.next_wait();
    ASSERT_TRUE(backoff);
    EXPECT_EQ(backoff->kind, Kind::retry_wakeup);
    EXPECT_EQ(backoff->length, seconds(expected));
    f.time.run_out();
  }
  ASSERT_TRUE(f.time.next_wait());
  f.time.stop();
  f.loop.join();
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Update check failed: offline\nUpdate check failed: offline\n", 0), 0u) << err;
  EXPECT_EQ(f.app.events().front(), (Event{"app-update-check-failed", nullptr}));
}

TEST(Loop, RetryEndsTheBackOffWithoutDoublingAndItsCheckPermitCutsTheNextWait) {
  UpdateFixture f;
  f.script.checks = {failure("offline"), failure("offline"), nothing(), nothing(), failure("offline")};
  ::testing::internal::CaptureStderr();
  f.start_loop();
  ASSERT_TRUE(f.time.next_wait());  // first check
  auto backoff = f.time.next_wait();
  ASSERT_TRUE(backoff);
  EXPECT_EQ(backoff->length, seconds(1800));
  f.time.run_out();
  ASSERT_TRUE(f.time.next_wait());  // second check
  backoff = f.time.next_wait();
  ASSERT_TRUE(backoff);
  EXPECT_EQ(backoff->length, seconds(3600));
  // What app_update_retry does: the retry wake-up, then the check wake-up.
  f.time.advance(seconds(100));
  f.globals->retry_wakeup.notify();
  f.globals->check_wakeup.notify();
  ASSERT_TRUE(f.time.next_wait());  // third check, at once; it succeeds
  auto after_success = f.time.next_wait();
  ASSERT_TRUE(after_success);
  EXPECT_EQ(after_success->kind, Kind::check_wakeup);
  EXPECT_EQ(after_success->length, seconds(3600));
  // The stored permit ended that wait at once: now until 600 s after the start.
  auto floor = f.time.next_wait();
  ASSERT_TRUE(floor);
  EXPECT_EQ(floor->kind, Kind::other);
  EXPECT_EQ(floor->length, seconds(600));
  f.time.run_out();
  ASSERT_TRUE(f.time.next_wait());  // fourth check
  auto next = f.time.next_wait();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, Kind::check_wakeup);
  EXPECT_EQ(next->length, seconds(3600));
  f.time.run_out();
  ASSERT_TRUE(f.time.next_wait());  // fifth check fails
  auto reset = f.time.next_wait();
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->kind, Kind::retry_wakeup);
  EXPECT_EQ(reset->length, seconds(1800));  // a success reset the delay
  f.time.stop();
  f.loop.join();
  (void)::testing::internal::GetCapturedStderr();
}

TEST(Loop, PolicyWakeUpDuringACheckMeansTheNextCheckStarts600sAfterIt) {
  UpdateFixture f;
  f.script.checks = {offer("0.14.44")};
  f.script.download = [&](const shell::Update&, const shell::SelfUpdater::ChunkFn& chunk,
                          const std::atomic<bool>*) -> util::Result<std::string, std::string> {
    // The maker's server demands a newer version while the download runs 40 s.
    f.globals->apply_server_update_policy({{"x-zembra-minimum", "0.14.44"}});
    f.time.advance(seconds(40));
    chunk(1, 1);
    return std::string("p");
  };
  f.start_loop();
  ASSERT_TRUE(f.time.next_wait());  // the check
  auto after = f.time.next_wait();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->kind, Kind::check_wakeup);
  auto floor = f.time.next_wait();
  ASSERT_TRUE(floor);
  EXPECT_EQ(floor->kind, Kind::other);
  EXPECT_EQ(floor->length, seconds(560));
  f.time.run_out();
  ASSERT_TRUE(f.time.next_wait());
  f.time.stop();
  f.loop.join();
  EXPECT_TRUE(f.globals->required.load());
}

TEST(Loop, CheckWhileInstallingSucceedsSilentlyAndWaitsAnHour) {
  UpdateFixture f;
  f.app.control->installing = true;
  f.start_loop();
  ASSERT_TRUE(f.time.next_wait());
  auto w = f.time.next_wait();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->kind, Kind::check_wakeup);
  EXPECT_EQ(w->length, seconds(3600));
  f.time.stop();
  f.loop.join();
  EXPECT_TRUE(f.app.events().empty());
}

TEST(Loop, ACheckPastItsLimitIsAbandonedAndCountsAsADownloadFailure) {
  UpdateFixture f;
  f.script.checks = {offer("0.14.44")};
  std::atomic<bool> saw_cancel{false};
  f.script.download = [&](const shell::Update&, const shell::SelfUpdater::ChunkFn& chunk,
                          const std::atomic<bool>* cancel) -> util::Result<std::string, std::string> {
    chunk(3, 100);
    while (!cancel->load()) std::this_thread::sleep_for(1ms);  // a stalled transfer
    saw_cancel = true;
    chunk(3, 100);  // too late: changes nothing
    return util::Err{std::string("download failed: request cancelled")};
  };
  ::testing::internal::CaptureStderr();
  f.start_loop();
  auto limit = f.time.next_wait();
  ASSERT_TRUE(limit);
  ASSERT_TRUE(f.app.wait_events(2));  // found, first progress
  f.time.run_out();
  auto backoff = f.time.next_wait();
  ASSERT_TRUE(backoff);
  EXPECT_EQ(backoff->kind, Kind::retry_wakeup);
  EXPECT_EQ(backoff->length, seconds(1800));
  f.script.wait_idle();
  EXPECT_TRUE(saw_cancel.load());
  f.time.stop();
  f.loop.join();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Update check failed: timed out\n");
  EXPECT_EQ(f.app.event_names(),
            (std::vector<std::string>{"app-update-found", "app-update-progress", "app-update-failed"}));
  EXPECT_EQ(f.app.events().back().payload, "0.14.44");
  EXPECT_EQ(f.globals->status.load(), 2);
  EXPECT_TRUE(f.globals->failed.load());
  EXPECT_EQ(f.globals->downloaded.load(), 3u);
  EXPECT_EQ(f.pending_version(), std::nullopt);
}

}  // namespace
}  // namespace tamrisk::app_update::testing
