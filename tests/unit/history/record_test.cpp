#include <gtest/gtest.h>

#include "core/email.hpp"
#include "history/accounts.hpp"
#include "history/live.hpp"
#include "history/record.hpp"
#include "history_fixture.hpp"
#include "platform/crypto.hpp"
#include "util/text.hpp"

namespace tamrisk::history {
namespace {

using test_support::HistoryFixture;
using test_support::DataFolderApp;
namespace fs = std::filesystem;

const std::string kId = "5a1c3e7f-2b4d-4c6e-8f0a-1b3d5f7a9c2e";
const std::string kUdid = "00008110-001A2B3C4D5E6F70";
constexpr std::uint64_t kStart = 1700000000000;
constexpr std::uint64_t kNow = 1700000100000;
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "icon-bytes";

class Record : public HistoryFixture {
 protected:
  Record() { control_->now = [] { return kNow; }; }

  void ok(const std::string& name, const Json& args) {
    auto r = call(name, args);
    ASSERT_TRUE(r.ok) << name << ": " << r.value.dump();
  }
  void begin(Json items) {
    ok("history_attempt_begin",
       {{"input",
         {{"id", kId},
          {"startedAt", kStart},
          {"target", {{"model", "iPhone16,1"}, {"label", "iPhone 15 Pro"}}},
          {"source", {{"model", "iPhone12,1"}, {"label", "iPhone 11"}}},
          {"placeholders", 1},
          {"udid", kUdid},
          {"deviceName", "Телефон Ани"},
          {"items", items}}}});
  }
  void progress(Json bundle_id, Json change) {
    ok("history_attempt_progress", {{"id", kId}, {"bundleId", bundle_id}, {"change", change}});
  }
  Json run_input(Json items, Json extra = Json::object()) {
    Json run = {{"id", kId},
                {"startedAt", kStart},
                {"finishedAt", kStart + 9000},
                {"outcome", "stopped"},
                {"device", {{"model", "iPhone16,1"}, {"name", "Телефон Ани"}, {"ios", "17.4"}}},
                {"placeholders", 1},
                {"items", items}};
    for (auto& [k, v] : extra.items()) run[k] = v;
    return run;
  }
  std::vector<std::string> journal_lines() { return test::lines(test::read_file(journal_file())); }
};

Json item(const std::string& id) { return {{"bundleId", id}, {"name", "App " + id}, {"from", "src"}}; }
Json done(const std::string& id, const std::string& status, Json extra = Json::object()) {
  Json j = {{"bundleId", id}, {"name", "App " + id}, {"status", status}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  return j;
}

// The road of one transfer as the front end, the download and the
// installation drive it, to the one line it leaves in the journal.
TEST_F(Record, ATransferLeavesOneExactJournalLineAndNoLiveFile) {
  Json a = item("com.a");
  a["buy"] = {{"email", "anna.k@mail.ru"}};
  begin(Json::array({a, item("com.b"), item("com.c")}));
  progress(nullptr, {{"stage", "login"}});
  progress(nullptr, {{"loginTrail", Json::array({{{"e", "window_open"}, {"at", kStart + 10}},
                                                 {{"e", "typed"}, {"at", kStart + 20}},
                                                 {{"e", "signed_in"}, {"at", kStart + 30}}})}});
  note_item_status(app_, "com.a", "downloading");
  progress("com.a", {{"step", "download"}, {"size", 1000}, {"storefront", "RU"}});
  note_item_status(app_, "com.a", "installing", kUdid);
  progress("com.a", {{"step", "install"}, {"status", "installed"}});
  note_item_status(app_, "com.b", "downloading");
  progress("com.b", {{"step", "download"}, {"ok", false}, {"code", "store_refused"}});
  progress(nullptr, {{"stop", {{"code", "user_stopped"}, {"detail", "by_user"}, {"at", kStart + 8000}}}});
  ASSERT_TRUE(fs::exists(live_file(kId)));

  const std::string icon_url = "data:image/png;base64," + platform::base64_encode(kPng);
  ok("history_record",
     {{"run", run_input(Json::array({done("com.a", "installed", {{"account", "anna.k@mail.ru"}}),
                                     done("com.b", "cancelled", {{"reason", "Остановлено на Телефон Ани"}}),
                                     done("com.c", "cancelled")}),
                        {{"stop", {{"code", "user_stopped"}}}})},
      {"icons", {{"com.a", icon_url}, {"com.zzz", icon_url}}}});

  const std::string icon = platform::sha256_hex(kPng);
  const std::string phone = platform::sha256_hex(util::ascii_lower(kUdid));
  const auto lines = journal_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            R"({"id":"5a1c3e7f-2b4d-4c6e-8f0a-1b3d5f7a9c2e","startedAt":1700000000000,"finishedAt":1700000009000,)"
            R"("outcome":"stopped","device":{"model":"iPhone16,1","name":"Телефон Ани","ios":"17.4"},)"
            R"("placeholders":1,"accounts":["an***k@mail.ru"],"items":[)"
            // Installed: nothing marks it stopped.
            R"({"bundleId":"com.a","name":"App com.a","appStoreId":null,"version":"","status":"installed",)"
            R"("reason":null,"account":"an***k@mail.ru","fromFile":false,"icon":")" + icon + R"(",)"
            R"("from":"src","size":1000,"buy":{"mask":"an***k@mail.ru","fp":")" +
                *account_fingerprint(app_, *util::email_hash("anna.k@mail.ru")) + R"("},)"
            R"("steps":[{"step":"download","at":1700000100000,"ok":true},{"step":"install","at":1700000100000,"ok":true}],)"
            R"("storefront":"ru"},)"
            // Interrupted while downloading after a failed download: a pinned retry stopped.
            R"({"bundleId":"com.b","name":"App com.b","appStoreId":null,"version":"","status":"cancelled",)"
            R"("reason":"Остановлено на iPhone","account":null,"fromFile":false,"icon":null,"from":"src",)"
            R"("errorCode":"user_stopped","steps":[{"step":"download","at":1700000100000,"ok":false},)"
            R"({"step":"download_pinned","at":1700000100000,"ok":false,"stopped":true}]},)"
            // Never started: nothing to mark.
            R"({"bundleId":"com.c","name":"App com.c","appStoreId":null,"version":"","status":"cancelled",)"
            R"("reason":null,"account":null,"fromFile":false,"icon":null,"from":"src"}],)"
            R"("kind":"run","deviceLabel":"iPhone 15 Pro","source":{"model":"iPhone12,1","label":"iPhone 11"},)"
            R"("appVersion":"0.14.43","rev":11,"loginTrail":[{"e":"window_open","at":1700000000010},)"
            R"({"e":"signed_in","at":1700000000030}],"phoneKey":")" + phone + R"(",)"
            R"("stop":{"code":"user_stopped","detail":"by_user","phase":"downloading","at":1700000008000}})");
  EXPECT_FALSE(fs::exists(live_file(kId)));
  EXPECT_TRUE(control_->attempts.empty());
  EXPECT_EQ(test::read_file(root_ / "CatalogIcons" / (icon + ".png")), kPng);
  EXPECT_TRUE(control_->wakeup.wait_for(std::chrono::milliseconds(0)));

  // The same run again: answered, nothing written.
  ok("history_record", {{"run", run_input(Json::array({done("com.a", "installed")}))}, {"icons", Json::object()}});
  EXPECT_EQ(journal_lines().size(), 1u);
}

// An icon that history_record keeps makes its folders the user's alone, also
// where the data folder does not exist yet and the file-creation mask is open.
TEST_F(Record, IconFoldersAreTheUsersAlone) {
  const fs::path data = root_ / "new" / "app.tamrisk.desktop";
  DataFolderApp fresh(data);
  const std::string icon_url = "data:image/png;base64," + platform::base64_encode(kPng);
  std::optional<std::string> name;
  {
    test::UmaskOverride open_mask(0);
    name = cache_icon(fresh, icon_url);
  }
  ASSERT_TRUE(name);
  EXPECT_EQ(test::read_file(data / "CatalogIcons" / (*name + ".png")), kPng);
  for (const fs::path& folder : {root_ / "new", data, data / "CatalogIcons"})
    EXPECT_EQ(test_support::mode_of(folder), 0700u) << folder;
  // A file where the folder should be keeps the icon out.
  const fs::path blocked = root_ / "blocked";
  test::write_file(blocked, "x");
  DataFolderApp nowhere(blocked);
  EXPECT_FALSE(cache_icon(nowhere, icon_url));
}

TEST_F(Record, StoppedStepsByWhatTheFrontEndRecorded) {
  struct Case {
    const char* name;
    const char* status;
    Json code;
    std::vector<Step> steps;
    std::optional<std::string> error_code;
  };
  const std::vector<Case> cases = {
      {"cancelled gets the stop's code", "cancelled", "own_code", {{"install", kStart + 500, false, true}}, "app_closed"},
      {"failed keeps its code", "failed", "own_code", {{"install", kStart + 500, false, true}}, "own_code"},
      // The attempt's own status decides, whatever the front end recorded.
      {"installed goes by the attempt", "installed", nullptr, {{"install", kStart + 500, false, true}}, "app_closed"},
      {"skipped goes by the attempt", "skipped", "own_code", {{"install", kStart + 500, false, true}}, "own_code"},
  };
  for (const auto& c : cases) {
    control_->attempts.clear();
    fs::remove_all(history());
    control_->journal.reset();
    begin(Json::array({item("com.a")}));
    note_item_status(app_, "com.a", "installing", kUdid);
    progress(nullptr, {{"stop", {{"code", "app_closed"}, {"at", kStart + 500}}}});
    Json d = done("com.a", c.status);
    if (!c.code.is_null()) d["code"] = c.code;
    ok("history_record", {{"run", run_input(Json::array({d}))}, {"icons", Json::object()}});
    const auto run = parse_run_line(journal_lines().at(0));
    ASSERT_TRUE(run) << c.name;
    EXPECT_EQ(run->items[0].steps, c.steps) << c.name;
    EXPECT_EQ(run->items[0].error_code, c.error_code) << c.name;
    EXPECT_EQ(run->stop->phase, "installing") << c.name;
  }
}

TEST_F(Record, AnAttemptThatNeverStartedIsRecordedBlocked) {
  begin(Json::array({item("com.a")}));
  progress(nullptr, {{"stage", "login"}});
  ok("history_record", {{"run", run_input(Json::array({done("com.a", "cancelled")}),
                                          {{"reason", "Вход не выполнен"}, {"outcome", "failed"}})},
                        {"icons", Json::object()}});
  const auto run = parse_run_line(journal_lines().at(0));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->kind, "blocked");
  EXPECT_EQ(run->stage, "login");
  EXPECT_EQ(run->reason_code, "login_failed");
  EXPECT_EQ(run->reason, "Вход не выполнен");
  EXPECT_EQ(run->rev, 3u);
}

TEST_F(Record, WithoutAnAttemptTheRunIsJournaledAsItCame) {
  Json items = Json::array({done("com.Dup", "installed", {{"appStoreId", "0123"}, {"code", "Bad"}, {"name", "  "}}),
                            done("com.dup", "failed"), done("com.p", "pending"), done("bad id", "failed")});
  ok("history_record", {{"run", run_input(items, {{"reasonCode", "x"}, {"stop", {{"code", "halt"}}}})},
                        {"icons", {{"com.Dup", "data:image/jpeg;base64,AAAA"}}}});
  const auto run = parse_run_line(journal_lines().at(0));
  ASSERT_TRUE(run);
  ASSERT_EQ(run->items.size(), 1u);
  EXPECT_EQ(run->items[0].name, "com.Dup");
  EXPECT_EQ(run->items[0].app_store_id, std::nullopt);
  EXPECT_EQ(run->items[0].error_code, std::nullopt);
  EXPECT_EQ(run->items[0].icon, std::nullopt);
  EXPECT_EQ(run->kind, std::nullopt);
  EXPECT_EQ(run->app_version, std::nullopt);
  EXPECT_EQ(run->reason_code, std::nullopt);
  EXPECT_EQ(run->stop, std::nullopt);
  EXPECT_EQ(run->rev, 0u);
  EXPECT_FALSE(control_->wakeup.wait_for(std::chrono::milliseconds(0)));
}

TEST_F(Record, RefusesARunWithNothingToKeepOrABadDevice) {
  const auto refused = app::CommandError{"history", "Некорректная запись истории."}.serialize();
  EXPECT_EQ(call("history_record", {{"run", run_input(Json::array({done("com.a", "installing")}))},
                                    {"icons", Json::object()}})
                .value,
            refused);
  Json bad_device = run_input(Json::array({done("com.a", "installed")}));
  bad_device["device"]["model"] = " iPhone 16 ";
  EXPECT_EQ(call("history_record", {{"run", bad_device}, {"icons", Json::object()}}).value, refused);
  EXPECT_FALSE(fs::exists(journal_file()));
}

TEST_F(Record, AJournalThatCannotBeReadLeavesTheAttemptInPlace) {
  begin(Json::array({item("com.a")}));
  fs::create_directories(journal_file());  // a folder where the journal should be
  const auto r = call("history_record", {{"run", run_input(Json::array({done("com.a", "installed")}))},
                                         {"icons", Json::object()}});
  EXPECT_EQ(r.value, (app::CommandError{"history", "Не удалось прочитать историю."}.serialize()));
  EXPECT_EQ(control_->attempts.size(), 1u);
  EXPECT_TRUE(fs::exists(live_file(kId)));

  // Once the journal can be read again, recording the same run succeeds.
  fs::remove(journal_file());
  ok("history_record", {{"run", run_input(Json::array({done("com.a", "installed")}))}, {"icons", Json::object()}});
  EXPECT_EQ(journal_lines().size(), 1u);
  EXPECT_FALSE(fs::exists(live_file(kId)));
}

TEST(CleanItemTexts, MasksContactsDeviceNameAndHome) {
  test::EnvOverride home("HOME", "/home/anna");
  EXPECT_EQ(clean_item_texts("Ошибка  у anna.k@mail.ru (Телефон) в /home/anna/x [00008110-001A2B3C4D5E6F70]",
                             " Телефон "),
            "Ошибка  у an***k@mail.ru (iPhone) в ~/x [***]");
  EXPECT_EQ(clean_item_texts("на Я", "Я"), "на Я");
  EXPECT_EQ(clean_item_texts(std::string(300, 'x'), "").size(), 200u);
  EXPECT_EQ(clean_item_texts("   ", ""), "");
}

}  // namespace
}  // namespace tamrisk::history
