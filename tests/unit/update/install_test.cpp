#include <gtest/gtest.h>

#include <future>

#include "account/login_prepare.hpp"
#include "update_fakes.hpp"

namespace tamrisk::app_update::testing {
namespace {

constexpr const char* kBusy = "Дождитесь окончания переноса";
constexpr const char* kAlready = "Обновление уже устанавливается";
constexpr const char* kStillDownloading = "Обновление ещё загружается";
constexpr const char* kFailed = "Не удалось установить обновление";

TEST(InstallNow, RefusalsChangeNothingButTheirOwnFlag) {
  struct Case {
    const char* name;
    bool busy;
    bool installing;
    bool pending;
    const char* answer;
    bool installing_after;
  };
  for (const auto& c : {Case{"busy first, even while installing", true, true, true, kBusy, true},
                        Case{"busy", true, false, true, kBusy, false},
                        Case{"already installing", false, true, true, kAlready, true},
                        Case{"nothing pending", false, false, false, kStillDownloading, false}}) {
    UpdateFixture f;
    f.app.control->busy = c.busy;
    f.app.control->installing = c.installing;
    if (c.pending) f.put_pending("0.14.44");
    auto r = f.globals->install_now(f.app);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.answer) << c.name;
    EXPECT_EQ(f.app.control->installing.load(), c.installing_after) << c.name;
    EXPECT_EQ(f.pending_version().has_value(), c.pending) << c.name;
    EXPECT_FALSE(fs::exists(f.attempt_file())) << c.name;
    EXPECT_EQ(f.script.installs.load(), 0) << c.name;
  }
}

TEST(InstallNow, SuccessRecordsTheAttemptAndGivesTheExecutable) {
  UpdateFixture f;
  f.put_pending("0.14.44");
  std::promise<Json> during;
  f.script.verify = [&](const shell::Update& u, std::string_view bytes) -> util::Result<util::Unit, std::string> {
    EXPECT_EQ(u.version, "0.14.44");
    EXPECT_EQ(bytes, "bytes of 0.14.44");
    during.set_value(f.globals->state(*f.app.control));  // while installing
    return util::Unit{};
  };
  auto r = f.globals->install_now(f.app);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, fs::path("/new/tamrisk"));
  EXPECT_EQ(test::read_file(f.attempt_file()), "0.14.44");
  EXPECT_EQ(during.get_future().get()["version"], nullptr);
  EXPECT_FALSE(f.app.control->installing.load());
  EXPECT_EQ(f.pending_version(), std::nullopt);
  EXPECT_EQ(f.script.installs.load(), 1);
}

TEST(InstallNow, BadSignatureKeepsTheUpdatePendingAndReportsInstallFailed) {
  UpdateFixture f;
  f.put_pending("0.14.44");
  f.globals->ready = true;
  f.script.verify = [](const shell::Update&, std::string_view) -> util::Result<util::Unit, std::string> {
    return util::Err{std::string("signature: does not match the package")};
  };
  ::testing::internal::CaptureStderr();
  auto r = f.globals->install_now(f.app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Update install failed: signature: does not match the package\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kFailed);
  EXPECT_EQ(f.pending_version(), "0.14.44");
  EXPECT_EQ(f.app.control->pending->bytes, "bytes of 0.14.44");
  EXPECT_EQ(f.globals->status.load(), 3);
  EXPECT_EQ(f.globals->update_header_value(), "install_failed");
  EXPECT_EQ(test::read_file(f.attempt_file()), "0.14.44");
  EXPECT_FALSE(f.app.control->installing.load());
  EXPECT_EQ(f.script.installs.load(), 0);
  // The user may try again.
  f.script.verify = [](const shell::Update&, std::string_view) -> util::Result<util::Unit, std::string> {
    return util::Unit{};
  };
  EXPECT_TRUE(f.globals->install_now(f.app));
}

TEST(InstallNow, AnUpdateThatArrivedMeanwhileWins) {
  UpdateFixture f;
  f.put_pending("0.14.44");
  f.script.install = [&](const shell::Update&, std::string_view) -> util::Result<fs::path, std::string> {
    f.put_pending("0.14.45");  // a download completed during the installation
    return util::Err{std::string("install: cannot swap")};
  };
  ::testing::internal::CaptureStderr();
  auto r = f.globals->install_now(f.app);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(f.pending_version(), "0.14.45");
}

TEST(InstallNow, ATaskThatEndsAbnormallyLosesTheUpdate) {
  UpdateFixture f;
  f.put_pending("0.14.44");
  f.globals->ready = true;
  f.script.verify = [](const shell::Update&, std::string_view) -> util::Result<util::Unit, std::string> {
    throw std::runtime_error("out of memory");
  };
  ::testing::internal::CaptureStderr();
  auto r = f.globals->install_now(f.app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Update install failed: out of memory\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kFailed);
  EXPECT_EQ(f.pending_version(), std::nullopt);
  EXPECT_FALSE(f.globals->ready.load());
  EXPECT_EQ(f.globals->status.load(), 3);
  EXPECT_FALSE(f.app.control->installing.load());
}

TEST(InstallNow, SecondRequestDuringAnInstallationIsRefused) {
  UpdateFixture f;
  f.put_pending("0.14.44");
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  f.script.install = [&](const shell::Update&, std::string_view) -> util::Result<fs::path, std::string> {
    entered.set_value();
    released.wait();
    return fs::path("/new/tamrisk");
  };
  auto first = std::async(std::launch::async, [&] { return f.globals->install_now(f.app); });
  entered.get_future().wait();
  auto second = f.globals->install_now(f.app);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kAlready);
  release.set_value();
  EXPECT_TRUE(first.get());
}

// ---------------------------------------------------------------------------
// At exit

TEST(InstallOnExit, InstallsAPendingUpdateWhereSelfUpdateIsPossible) {
  UpdateFixture f;
  f.put_pending("0.14.44");
  f.globals->install_on_exit(f.app);
  EXPECT_EQ(f.script.installs.load(), 1);
  EXPECT_EQ(test::read_file(f.attempt_file()), "0.14.44");
  EXPECT_EQ(f.pending_version(), std::nullopt);
  EXPECT_TRUE(f.app.control->installing.load());  // for the rest of the process
}

TEST(InstallOnExit, ReportsAFailureAndDropsTheUpdate) {
  UpdateFixture f;
  f.put_pending("0.14.44");
  f.script.verify = [](const shell::Update&, std::string_view) -> util::Result<util::Unit, std::string> {
    return util::Err{std::string("signature: made with key 1, expected key 2")};
  };
  ::testing::internal::CaptureStderr();
  f.globals->install_on_exit(f.app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Update install on quit failed: signature: made with key 1, expected key 2\n");
  EXPECT_EQ(f.script.installs.load(), 0);
  EXPECT_EQ(f.pending_version(), std::nullopt);
  EXPECT_TRUE(fs::exists(f.attempt_file()));
}

TEST(InstallOnExit, DoesNothingWhileBusyWhereImpossibleOrWithNothingPending) {
  struct Case {
    const char* name;
    std::optional<fs::path> executable;
    bool busy;
    bool pending;
  };
  for (const auto& c : {Case{"busy", std::nullopt, true, true},
                        Case{"mounted", fs::path("/media/usb/Zembra.app/tamrisk"), false, true},
                        Case{"readonly", fs::path("/usr/bin/tamrisk"), false, true},
                        Case{"nothing pending", std::nullopt, false, false}}) {
    UpdateFixture f(c.executable);
    f.app.control->busy = c.busy;
    if (c.pending) f.put_pending("0.14.44");
    f.globals->install_on_exit(f.app);
    EXPECT_EQ(f.script.installs.load(), 0) << c.name;
    EXPECT_FALSE(fs::exists(f.attempt_file())) << c.name;
    EXPECT_EQ(f.pending_version().has_value(), c.pending) << c.name;
  }
}

TEST(InstallOnExit, WaitsForARunningInstallationInStepsAndInstallsNothing) {
  UpdateFixture f;
  f.put_pending("0.14.45");
  f.app.control->installing = true;
  auto exit = std::async(std::launch::async, [&] { f.globals->install_on_exit(f.app); });
  for (int i = 0; i < 3; ++i) {
    auto w = f.time.next_wait();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->length, std::chrono::milliseconds(100));
    if (i < 2) f.time.run_out();
  }
  f.app.control->installing = false;  // the installation ended
  f.time.run_out();
  exit.get();
  EXPECT_EQ(f.script.installs.load(), 0);
  EXPECT_EQ(f.pending_version(), "0.14.45");
}

TEST(InstallOnExit, GivesUpWaitingOnceMoreThan119WholeSecondsHavePassed) {
  UpdateFixture f;
  f.app.control->installing = true;
  auto exit = std::async(std::launch::async, [&] { f.globals->install_on_exit(f.app); });
  using std::chrono::milliseconds;
  for (auto step : {milliseconds(119000), milliseconds(900), milliseconds(100)}) {
    auto w = f.time.next_wait();  // still waiting at 0 s, 119 s and 119.9 s
    ASSERT_TRUE(w);
    EXPECT_EQ(w->length, milliseconds(100));
    EXPECT_NE(exit.wait_for(milliseconds(0)), std::future_status::ready);
    f.time.advance(step);
  }
  ASSERT_EQ(exit.wait_for(std::chrono::seconds(10)), std::future_status::ready);  // at 120 s
  exit.get();
  EXPECT_EQ(f.script.installs.load(), 0);
}

}  // namespace
}  // namespace tamrisk::app_update::testing

namespace tamrisk::app_update::testing {
namespace {

TEST(InstallNow, StopsTheSignInPreparationAndResumesItAfterAFailure) {
  for (const bool installs : {true, false}) {
    SCOPED_TRACE(installs ? "installed" : "failed");
    UpdateFixture f;
    login_prepare::PrepareSettings settings;
    settings.find_tool = [] { return std::optional<fs::path>(); };  // a fresh worker fails at once
    auto prepare = std::make_shared<login_prepare::PrepareControl>(settings);
    f.app.states().manage(prepare);
    f.app.states().manage(std::make_shared<BundleWriter>(login_prepare::bundle_writer(prepare)));
    f.put_pending("0.14.44");
    f.script.verify = [&](const shell::Update&, std::string_view) -> util::Result<util::Unit, std::string> {
      EXPECT_TRUE(prepare->stop_requested.load());  // stopped before installing
      if (installs) return util::Unit{};
      return util::Err{std::string("signature: does not match the package")};
    };
    ::testing::internal::CaptureStderr();
    const bool ok = static_cast<bool>(f.globals->install_now(f.app));
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, installs);
    EXPECT_EQ(prepare->stop_requested.load(), installs);
    if (!installs) {
      // Not ready: a new worker runs.
      EXPECT_TRUE(test::eventually([&] { return prepare->status().reason == "missing_tool"; }));
    }
  }
}

}  // namespace
}  // namespace tamrisk::app_update::testing
