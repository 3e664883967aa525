#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "core/dispatcher.hpp"
#include "downloads/downloads.hpp"
#include "shell/headless_app.hpp"

namespace tamrisk::downloads {
namespace {

struct BusyCase {
  const char* name;
  void (*occupy)(DownloadControl&);
  friend void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }
};

class EnsureNotBusy : public ::testing::TestWithParam<BusyCase> {};

TEST_P(EnsureNotBusy, RefusesWhileSomethingRunsAndChangesNoFlag) {
  DownloadControl control;
  GetParam().occupy(control);
  const bool op = control.operation_running->load(), inst = control.installing.load(),
             open = control.transfer_open.load();
  auto r = control.ensure_not_busy();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (app::CommandError{"busy", "Сначала завершите перенос или вход, затем повторите операцию."}));
  EXPECT_EQ(control.operation_running->load(), op);
  EXPECT_EQ(control.installing.load(), inst);
  EXPECT_EQ(control.transfer_open.load(), open);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EnsureNotBusy,
    ::testing::Values(BusyCase{"download_or_sign_in", [](DownloadControl& c) { c.operation_running->store(true); }},
                      BusyCase{"installation", [](DownloadControl& c) { c.installing.store(true); }},
                      BusyCase{"open_transfer_queue", [](DownloadControl& c) { c.transfer_open.store(true); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EnsureNotBusy, GuardHoldsTheFlagUntilReleasedOnceEvenAfterAFailure) {
  DownloadControl control;
  {
    auto guard = control.ensure_not_busy();
    ASSERT_TRUE(guard.ok());
    EXPECT_TRUE(control.operation_running->load());
    EXPECT_FALSE(control.ensure_not_busy().ok());
    OperationGuard moved = std::move(*guard);
    moved.release();
    EXPECT_FALSE(control.operation_running->load());
    // A second holder claims it; the first guard's release must not clear it.
    auto second = control.ensure_not_busy();
    ASSERT_TRUE(second.ok());
    moved.release();
    EXPECT_TRUE(control.operation_running->load());
  }
  EXPECT_FALSE(control.operation_running->load());
  EXPECT_TRUE(control.ensure_not_busy().ok());
}

TEST(EnsureNotBusy, OfTwoSimultaneousClaimsExactlyOneWins) {
  for (int round = 0; round < 500; ++round) {
    DownloadControl control;
    std::barrier start(2);
    std::atomic<int> winners{0};
    std::vector<OperationGuard> kept;
    std::mutex kept_mutex;
    auto claim = [&] {
      start.arrive_and_wait();
      auto g = control.ensure_not_busy();
      if (g.ok()) {
        ++winners;
        std::lock_guard lock(kept_mutex);
        kept.push_back(std::move(*g));
      }
    };
    std::thread a(claim), b(claim);
    a.join();
    b.join();
    ASSERT_EQ(winners.load(), 1) << "round " << round;
  }
}

TEST(EnsureNotBusy, LosesToAnInstallationThatClaimsWithoutTheLock) {
  DownloadControl control;
  bool expected = false;
  ASSERT_TRUE(control.installing.compare_exchange_strong(expected, true));
  EXPECT_FALSE(control.ensure_not_busy().ok());
  control.installing.store(false);
  EXPECT_TRUE(control.ensure_not_busy().ok());
}

class Commands : public ::testing::Test {
 protected:
  Commands() {
    app_.states().manage(control_);
    dispatcher_.add(download_commands());
  }
  shell::Reply call(const std::string& name) {
    shell::Reply out;
    EXPECT_TRUE(dispatcher_.invoke({name, Json::object(), [&](shell::Reply r) { out = std::move(r); }}));
    return out;
  }
  shell::HeadlessApp app_{nullptr};
  std::shared_ptr<DownloadControl> control_ = std::make_shared<DownloadControl>();
  app::Dispatcher dispatcher_{app_};
};

TEST_F(Commands, ProgressAnswersTheEmptyRecordThenTheLastOne) {
  EXPECT_EQ(call("download_progress").value.dump(),
            R"({"appStoreId":"","phase":"","bytes":0,"totalBytes":null,"percent":null,"speedBytesPerSecond":0.0,)"
            R"("elapsedSeconds":0,"secondsSinceProgress":0})");
  {
    std::lock_guard lock(control_->progress_record->mutex);
    auto& p = control_->progress_record->value;
    p.app_store_id = "123";
    p.phase = "downloading";
    p.bytes = 1000000;
    p.total_bytes = 2000000;
    p.percent = 42.5;
    p.speed_bytes_per_second = std::numeric_limits<double>::infinity();
    p.elapsed_seconds = 3;
    p.seconds_since_progress = 1;
  }
  EXPECT_EQ(call("download_progress").value.dump(),
            R"({"appStoreId":"123","phase":"downloading","bytes":1000000,"totalBytes":2000000,"percent":42.5,)"
            R"("speedBytesPerSecond":null,"elapsedSeconds":3,"secondsSinceProgress":1})");
}

TEST_F(Commands, CancelSetsTheStopFlagAndAnswersNull) {
  auto r = call("cancel_downloads");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  EXPECT_TRUE(control_->stop.load());
  EXPECT_TRUE(call("cancel_downloads").ok);  // stays set; no failure of its own
  EXPECT_TRUE(control_->stop.load());
}

TEST(DownloadRequestReader, ReadsTheRecordAndNamesWhatIsWrong) {
  using R = app::ArgReader<DownloadRequest>;
  const auto r = R::read(Json::parse(
      R"({"appStoreId":"0123","bundleId":"a.b","name":"N","extra":1,"expectedAccount":{"dsid":"5","bindingToken":null},)"
      R"("externalVersionId":null})"));
  EXPECT_EQ(r.app_store_id, "0123");
  EXPECT_EQ(r.bundle_id, "a.b");
  ASSERT_TRUE(r.expected_account);
  EXPECT_EQ(r.expected_account->dsid, "5");
  EXPECT_FALSE(r.expected_account->binding_token);
  EXPECT_FALSE(r.external_version_id);
  EXPECT_FALSE(r.version);

  auto error_of = [](const char* json) {
    try {
      R::read(Json::parse(json));
    } catch (const app::ArgTypeError& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  EXPECT_EQ(error_of(R"({"bundleId":"a","appStoreId":"1"})"), "нет обязательного поля name");
  EXPECT_EQ(error_of(R"({"name":"N","bundleId":1,"appStoreId":"1"})"),
            "поле bundleId: ожидалась строка, получено: целое число");
  EXPECT_EQ(error_of(R"("text")"), "ожидался объект struct DownloadRequest, получено: строка");
}

TEST(InstallStartError, DropsTheSystemsReason) {
  platform::SpawnSpec plan;
  plan.program = "/nonexistent/ideviceinstaller";
  auto r = install_start_error(platform::Child::spawn(plan));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (app::CommandError{"install", "Не удалось начать установку."}));
}

}  // namespace
}  // namespace tamrisk::downloads
