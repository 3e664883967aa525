#include <gtest/gtest.h>

#include "app/app_update/update_required.hpp"
#include "update_fakes.hpp"

namespace tamrisk::app_update::testing {
namespace {

// ---------------------------------------------------------------------------
// The server's update policy

struct PolicyCase {
  const char* name;
  platform::HttpHeaders headers;
  bool required_before;
  std::optional<std::string> downloaded;  // downloaded version recorded
  bool handle_stored;
  bool required_after;
  std::vector<Json> policy_events;
  bool check_wakeup;
  friend void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }
};

class ServerPolicy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(ServerPolicy, SetsTheRequiredFlagAndWakesTheLoop) {
  const auto& c = GetParam();
  UpdateFixture f;
  auto& g = *f.globals;
  g.required.store(c.required_before);
  if (c.downloaded) g.downloaded_version = platform::SemVer::parse(*c.downloaded);
  if (c.handle_stored) g.store_handle(f.app);

  g.apply_server_update_policy(c.headers);

  EXPECT_EQ(g.required.load(), c.required_after);
  std::vector<Json> payloads;
  for (const auto& e : f.app.events()) {
    EXPECT_EQ(e.name, "app-update-policy");
    payloads.push_back(e.payload);
  }
  EXPECT_EQ(payloads, c.policy_events);
  // A stored permit ends a wait at once.
  EXPECT_EQ(g.check_wakeup.wait_until(std::chrono::steady_clock::now()), c.check_wakeup);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerPolicy,
    ::testing::Values(
        PolicyCase{"latest_only_clears", {{"x-zembra-latest", "0.14.43"}}, true, {}, true, false, {false}, false},
        PolicyCase{"neither_header", {{"content-type", "application/json"}}, true, {}, true, true, {}, false},
        PolicyCase{"minimum_equal_to_running", {{"x-zembra-minimum", "0.14.43"}}, false, {}, true, false, {}, false},
        PolicyCase{"minimum_newer_with_spaces", {{"x-zembra-minimum", " 0.15.0 "}}, false, {}, true, true, {true}, true},
        PolicyCase{"minimum_with_tab", {{"X-Zembra-Minimum", "\t0.14.44"}}, false, {}, true, true, {true}, true},
        PolicyCase{"minimum_unparsable_clears", {{"x-zembra-minimum", "0.15"}}, true, {}, true, false, {false}, false},
        PolicyCase{"byte_127_unusable", {{"x-zembra-minimum", "0.15.0\x7f"}}, false, {}, true, false, {}, false},
        PolicyCase{"byte_above_127_unusable", {{"x-zembra-minimum", "\xc2\xa0" "0.15.0"}}, true, {}, true, false, {false}, false},
        PolicyCase{"first_of_repeated_counts",
                   {{"x-zembra-minimum", "0.14.0"}, {"X-ZEMBRA-MINIMUM", "0.15.0"}}, false, {}, true, false, {}, false},
        PolicyCase{"no_handle_no_event", {{"x-zembra-minimum", "0.15.0"}}, false, {}, false, true, {}, true},
        PolicyCase{"latest_newer_no_download", {{"x-zembra-latest", "0.14.44"}}, false, {}, true, false, {}, true},
        PolicyCase{"latest_equal_to_download", {{"x-zembra-latest", "0.14.44"}}, false, "0.14.44", true, false, {}, false},
        PolicyCase{"latest_older_than_download", {{"x-zembra-latest", "0.14.44"}}, false, "0.14.45", true, false, {}, false},
        PolicyCase{"latest_newer_than_download", {{"x-zembra-latest", "0.14.45"}}, false, "0.14.44", true, false, {}, true},
        PolicyCase{"latest_unusable", {{"x-zembra-latest", "v0.15.0"}}, false, {}, true, false, {}, false}));

TEST(ServerPolicyRepeat, SameValueTwiceEmitsOnce) {
  UpdateFixture f;
  f.globals->store_handle(f.app);
  f.globals->apply_server_update_policy({{"x-zembra-minimum", "0.15.0"}});
  f.globals->apply_server_update_policy({{"x-zembra-minimum", "0.16.0"}});
  f.globals->apply_server_update_policy({{"x-zembra-latest", "0.14.0"}, {"x-zembra-minimum", "0.14.0"}});
  f.globals->apply_server_update_policy({{"x-zembra-latest", "0.14.0"}});
  EXPECT_EQ(f.app.events(), (std::vector<Event>{{"app-update-policy", true}, {"app-update-policy", false}}));
}

// ---------------------------------------------------------------------------
// The update-state header

struct HeaderCase {
  const char* name;
  const char* executable;  // null: a writable temporary bundle
  std::uint8_t status;
  bool ready;
  const char* word;
  friend void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }
};

class HeaderWord : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderWord, FirstMatchingRowDecides) {
  const auto& c = GetParam();
  UpdateFixture f(c.executable ? std::optional<fs::path>(c.executable) : std::nullopt);
  f.globals->status.store(c.status);
  f.globals->ready.store(c.ready);
  EXPECT_EQ(f.globals->update_header_value(), c.word);
}

INSTANTIATE_TEST_SUITE_P(Table, HeaderWord,
                         ::testing::Values(HeaderCase{"readonly_first", "/usr/bin/tamrisk", 3, true, "readonly"},
                                           HeaderCase{"mounted_first", "/media/usb/Zembra.app/tamrisk", 3, true, "mounted"},
                                           HeaderCase{"install_failed_before_ready", nullptr, 3, true, "install_failed"},
                                           HeaderCase{"ready_before_download_failed", nullptr, 2, true, "ready"},
                                           HeaderCase{"ready", nullptr, 0, true, "ready"},
                                           HeaderCase{"download_failed", nullptr, 2, false, "download_failed"},
                                           HeaderCase{"check_failed", nullptr, 1, false, "check_failed"},
                                           HeaderCase{"on", nullptr, 0, false, "on"}));

// ---------------------------------------------------------------------------
// Where the application runs

TEST(Location, LinuxRules) {
  test::TempFolder t;
  const fs::path r = t.path();
  fs::create_directories(r / "X.app" / "sub" / "deeper");
  fs::create_directories(r / "X.app" / "Y.app");
  fs::create_directories(r / ".app");
  fs::create_directories(r / "X.App");
  test::write_file(r / "file", "not a folder");
  struct Case {
    std::optional<fs::path> exe;
    AppLocation location;
    std::optional<fs::path> bundle;
  };
  const std::vector<Case> cases = {
      {r / "X.app" / "tamrisk", AppLocation::none, r / "X.app"},
      {r / "X.app" / "sub" / "deeper" / "tamrisk", AppLocation::none, r / "X.app"},
      {r / "X.app" / "Y.app" / "tamrisk", AppLocation::none, r / "X.app" / "Y.app"},  // nearest first
      {r / ".app" / "tamrisk", AppLocation::readonly, std::nullopt},   // a leading dot is no extension
      {r / "X.App" / "tamrisk", AppLocation::readonly, std::nullopt},  // case-sensitive
      {r / "missing" / "Z.app" / "tamrisk", AppLocation::readonly, r / "missing" / "Z.app"},
      {r / "file" / "Z.app" / "tamrisk", AppLocation::readonly, r / "file" / "Z.app"},  // not writable
      {fs::path("/media/usb/Zembra.app/tamrisk"), AppLocation::mounted, fs::path("/media/usb/Zembra.app")},
      {fs::path("/run/media/u/Zembra.app/tamrisk"), AppLocation::mounted, fs::path("/run/media/u/Zembra.app")},
      {fs::path("/mnt/Zembra.app/tamrisk"), AppLocation::mounted, fs::path("/mnt/Zembra.app")},
      {fs::path("/tmp/.mount_Zembra1/usr/Zembra.app/tamrisk"), AppLocation::mounted,
       fs::path("/tmp/.mount_Zembra1/usr/Zembra.app")},
      {fs::path("/usr/bin/tamrisk"), AppLocation::readonly, std::nullopt},
      {std::nullopt, AppLocation::readonly, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto info = locate(c.exe);
    const std::string label = c.exe ? c.exe->string() : "(none)";
    EXPECT_EQ(info.location, c.location) << label;
    EXPECT_EQ(info.bundle, c.bundle.value_or(fs::path())) << label;
  }
}

TEST(Location, ComputedOnce) {
  test::TempFolder t;
  fs::create_directories(t / "X.app");
  int calls = 0;
  Dependencies d;
  d.running_version = "0.14.43";
  d.executable = [&] {
    ++calls;
    return std::optional<fs::path>(t / "X.app" / "tamrisk");
  };
  UpdateGlobals g(std::move(d));
  EXPECT_EQ(g.app_location(), AppLocation::none);
  fs::remove_all(t / "X.app");  // a later change of the disk changes nothing
  EXPECT_EQ(g.app_location(), AppLocation::none);
  EXPECT_EQ(calls, 1);
}

// ---------------------------------------------------------------------------
// The state answer and the attempt record

TEST(UpdateStateAnswer, KeysInOrderAndTotalNullWhileZero) {
  UpdateFixture f;
  auto& g = *f.globals;
  EXPECT_EQ(g.state(*f.app.control).dump(),
            R"({"version":null,"enabled":true,"required":false,"found":null,"downloaded":0,"total":null,)"
            R"("failed":false,"noRelease":false})");
  f.put_pending("0.14.44");
  g.required = true;
  g.found_version = "0.14.45";
  g.downloaded = 1234;
  g.total = 5000;
  g.failed = true;
  g.no_release = true;
  EXPECT_EQ(g.state(*f.app.control).dump(),
            R"({"version":"0.14.44","enabled":true,"required":true,"found":"0.14.45","downloaded":1234,)"
            R"("total":5000,"failed":true,"noRelease":true})");
  UpdateFixture mounted(fs::path("/media/usb/Zembra.app/tamrisk"));
  EXPECT_EQ(mounted.globals->state(*mounted.app.control)["enabled"], false);
  // A build without an update key: the page promises no updates.
  UpdateFixture unconfigured(std::nullopt, false);
  EXPECT_EQ(unconfigured.globals->state(*unconfigured.app.control)["enabled"], false);
}

TEST(UpdateAttemptRecord, WrittenWholeWithParentsOrNotAtAll) {
  UpdateFixture f;
  f.globals->write_update_attempt(f.app, "0.14.44");
  EXPECT_EQ(test::read_file(f.attempt_file()), "0.14.44");
  f.globals->write_update_attempt(f.app, "0.14.5");  // replaces, no line end
  EXPECT_EQ(test::read_file(f.attempt_file()), "0.14.5");
  // A file where the folder should be: silently nothing.
  f.app.data_dir = f.root / "blocked" / "app.tamrisk.desktop";
  test::write_file(f.root / "blocked", "file");
  f.globals->write_update_attempt(f.app, "0.14.44");
  f.app.data_dir.reset();
  EXPECT_EQ(f.globals->update_attempt_path(f.app), std::nullopt);
  f.globals->write_update_attempt(f.app, "0.14.44");
}

TEST(UpdateRequired, RefusalFollowsTheProcessFlag) {
  auto& flag = required_flag();
  ASSERT_EQ(&flag, &UpdateGlobals::process().required);
  const bool saved = flag.load();
  flag = false;
  EXPECT_EQ(update_required_message(), std::nullopt);
  flag = true;
  const auto refusal = update_required_message();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->code, "update_required");
  EXPECT_EQ(refusal->message, "Нужна новая версия программы. Обновите её и повторите перенос.");
  flag = saved;
}

}  // namespace
}  // namespace tamrisk::app_update::testing
