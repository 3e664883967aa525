#include <gtest/gtest.h>

#include "history/attempt.hpp"
#include "history/live.hpp"
#include "history_fixture.hpp"
#include "platform/crypto.hpp"
#include "util/text.hpp"

namespace tamrisk::history {
namespace {

using test_support::HistoryFixture;
using test_support::mode_of;
namespace fs = std::filesystem;

const std::string kId = "5a1c3e7f-2b4d-4c6e-8f0a-1b3d5f7a9c2e";
const std::string kUdid = "00008110-001A2B3C4D5E6F70";
constexpr std::uint64_t kNow = 1700000100000;
constexpr std::uint64_t kStart = 1700000000000;

Json item(const std::string& bundle_id, Json extra = Json::object()) {
  Json j = {{"bundleId", bundle_id}, {"name", "App " + bundle_id}, {"from", "src"}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  return j;
}

Json begin_input(Json items, const std::string& id = kId, const std::string& udid = kUdid) {
  return {{"id", id},        {"startedAt", kStart},       {"target", {{"model", "iPhone16,1"}}},
          {"udid", udid},    {"placeholders", 3},         {"deviceName", " Телефон Ани "},
          {"items", items}};
}

class Attempt : public HistoryFixture {
 protected:
  Attempt() { control_->now = [] { return kNow; }; }

  Live& live(const std::string& id = kId) { return control_->attempts.at(*parse_uuid(id)); }
  Live file(const std::string& id = kId) { return *parse_live(test::read_file(live_file(id))); }

  void begin(Json items) { ASSERT_TRUE(call("history_attempt_begin", {{"input", begin_input(items)}}).ok); }
  void progress(Json bundle_id, Json change) {
    auto r = call("history_attempt_progress", {{"id", kId}, {"bundleId", bundle_id}, {"change", change}});
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.value, Json(nullptr));
  }
};

TEST_F(Attempt, BeginWritesThePrivateLiveFileInItsFirstForm) {
  begin(Json::array({item("com.a")}));
  EXPECT_EQ(mode_of(live_file(kId)), 0600u);
  EXPECT_EQ(mode_of(history() / "live"), 0700u);
  EXPECT_EQ(test::read_file(live_file(kId)),
            R"({"id":"5a1c3e7f-2b4d-4c6e-8f0a-1b3d5f7a9c2e","startedAt":1700000000000,"rev":1,"sentRev":0,)"
            R"("sentAt":0,"target":{"model":"iPhone16,1","label":""},"source":null,"placeholders":3,)"
            R"("udidHash":")" + platform::sha256_hex(util::ascii_lower(kUdid)) +
                R"(","admitted":false,"stage":"device","items":[{"bundleId":"com.a","name":"App com.a",)"
                R"("appStoreId":null,"version":"","status":"pending","reason":null,"account":null,)"
                R"("fromFile":false,"icon":null,"from":"src"}],"loginTrail":[],"stop":null})");
  EXPECT_EQ(live().device_name, "Телефон Ани");
  // Only the attempt's own file is in the folder: no temporary left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(history() / "live"), fs::directory_iterator()), 1);
}

TEST_F(Attempt, BeginChecksEveryItem) {
  Json items = Json::array();
  items.push_back(item("com.Keep", {{"appStoreId", "0123"}, {"name", "   "}, {"storeIn", {"us", "ru"}}}));
  items.push_back(item("com.keep", {{"appStoreId", "123"}}));  // same id in other case: skipped
  items.push_back(item("bad id"));
  items.push_back(item("com.b", {{"appStoreId", "123"}, {"storeIn", {"ru", "us", "de"}}, {"from", "web"}}));
  items.push_back(item("com.c", {{"storeIn", {"de"}}, {"version", " 1.2\n "},
                                 {"buy", {{"email", "Someone@Mail.ru"}}}}));
  begin(items);
  const auto& kept = live().items;
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].bundle_id, "com.Keep");
  EXPECT_EQ(kept[0].name, "com.Keep");
  EXPECT_EQ(kept[0].app_store_id, std::nullopt);
  EXPECT_EQ(kept[0].store_in, (std::vector<std::string>{"ru", "us"}));
  EXPECT_EQ(kept[1].app_store_id, "123");
  EXPECT_EQ(kept[1].store_in, std::nullopt);
  EXPECT_EQ(kept[1].from, std::nullopt);
  EXPECT_EQ(kept[2].store_in, std::vector<std::string>{});
  EXPECT_EQ(kept[2].version, "1.2");
  EXPECT_EQ(kept[2].account, "som***ne@mail.ru");
  ASSERT_TRUE(kept[2].buy);
  EXPECT_EQ(kept[2].buy->fp.value_or("").size(), 32u);

  Json many = Json::array();
  for (int i = 0; i < 501; ++i) many.push_back(item("com.n" + std::to_string(i)));
  begin(many);
  EXPECT_EQ(live().items.size(), 500u);
  EXPECT_EQ(live().rev, 1u);  // begun afresh
}

TEST_F(Attempt, BeginRefusesABadTargetOrNoItem) {
  const app::CommandError refused{"history", "Некорректная запись истории."};
  Json no_items = begin_input(Json::array({item("bad id"), item("")}));
  EXPECT_EQ(call("history_attempt_begin", {{"input", no_items}}).value, refused.serialize());
  Json bad_target = begin_input(Json::array({item("com.a")}));
  bad_target["target"]["model"] = "iPhone 16";
  EXPECT_EQ(call("history_attempt_begin", {{"input", bad_target}}).value, refused.serialize());
  EXPECT_TRUE(control_->attempts.empty());
  EXPECT_FALSE(fs::exists(history() / "live" / (kId + ".json")));
}

TEST_F(Attempt, ProgressKeepsWhatPassesItsCheck) {
  begin(Json::array({item("com.a"), item("com.b")}));
  progress("com.a", {{"step", "download"}, {"ok", false}});
  progress("com.a", {{"step", "check"}});
  progress("com.a", {{"step", "download"}, {"status", "downloading"}, {"storefront", "RU"}, {"size", 10},
                     {"version", "2.0"}, {"code", "Bad"}, {"latestCode", "no_latest"}, {"versionFrom", "latest"},
                     {"detail", "install failed at /var/x with " + kUdid + " on Телефон Ани"}});
  progress("com.a", {{"storefront", "rus"}, {"size", 0}, {"version", "  "}, {"status", "done"}, {"step", "x"}});
  progress("com.missing", {{"status", "failed"}});
  progress(nullptr, {{"status", "failed"}, {"stage", "login"}});
  progress(nullptr, {{"stage", "elsewhere"}});

  const Item& a = live().items[0];
  ASSERT_EQ(a.steps.size(), 2u);
  EXPECT_EQ(a.steps[0].step, "check");
  EXPECT_TRUE(a.steps[0].ok);  // ok absent: done
  EXPECT_EQ(a.steps[1], (Step{"download", kNow, true, false}));
  EXPECT_EQ(a.status, "downloading");
  EXPECT_EQ(a.storefront, "ru");
  EXPECT_EQ(a.size, 10u);
  EXPECT_EQ(a.version, "2.0");
  EXPECT_EQ(a.error_code, std::nullopt);
  EXPECT_EQ(a.latest_code, "no_latest");
  EXPECT_EQ(a.version_from, "latest");
  EXPECT_EQ(a.detail, "install failed with");
  EXPECT_EQ(live().items[1].status, "pending");
  EXPECT_EQ(live().stage, "login");
  EXPECT_EQ(live().rev, 8u);  // every call counts, accepted or not
  EXPECT_EQ(file().rev, 8u);
  EXPECT_FALSE(control_->wakeup.wait_for(std::chrono::milliseconds(0)));  // not admitted: nobody woken
}

TEST_F(Attempt, TheFirstValidStopStaysWithABoundedTime) {
  struct Case {
    const char* name;
    Json stop;
    std::optional<Stop> kept;
  };
  const std::vector<Case> cases = {
      {"before the start", {{"code", "user_stopped"}, {"at", kStart - 1}}, Stop{"user_stopped", {}, "before_download", kNow}},
      {"at the far edge", {{"code", "crashed"}, {"at", kNow + 60000}}, Stop{"crashed", {}, "before_download", kNow + 60000}},
      {"past the edge", {{"code", "crashed"}, {"at", kNow + 60001}}, Stop{"crashed", {}, "before_download", kNow}},
      {"detail too short", {{"code", "queue_halted"}, {"detail", "a"}}, Stop{"queue_halted", {}, "before_download", kNow}},
      {"detail kept", {{"code", "app_closed"}, {"detail", "by_user2"}, {"at", kStart}},
       Stop{"app_closed", "by_user2", "before_download", kStart}},
      {"code in capitals", {{"code", "USER_STOPPED"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    control_->attempts.clear();
    begin(Json::array({item("com.a")}));
    progress(nullptr, {{"stop", c.stop}});
    EXPECT_EQ(live().stop, c.kept) << c.name;
  }
  progress(nullptr, {{"stop", {{"code", "crashed"}}}});
  progress(nullptr, {{"stop", {{"code", "app_closed"}}}});
  EXPECT_EQ(live().stop->code, "crashed");
}

TEST(StopPhase, FollowsTheItems) {
  auto items = [](std::vector<std::pair<std::string, std::vector<Step>>> spec) {
    std::vector<Item> out;
    for (auto& [status, steps] : spec) {
      Item i;
      i.status = status;
      i.steps = steps;
      out.push_back(i);
    }
    return out;
  };
  EXPECT_EQ(stage_of_status(items({{"downloading", {}}, {"installing", {}}})), "installing");
  EXPECT_EQ(stage_of_status(items({{"downloading", {{"download", 1, false, false}}}})), "downloading");
  EXPECT_EQ(stage_of_status(items({{"downloading", {{"file", 1, true, false}}}})), "before_download");
  EXPECT_EQ(stage_of_status(items({{"downloading", {{"download", 1, true, false}}}, {"downloading", {}}})),
            "downloading");
  EXPECT_EQ(stage_of_status(items({{"pending", {}}})), "before_download");
}

TEST_F(Attempt, LoginTrailKeepsKnownEventsFirstTenAndLastFifty) {
  begin(Json::array({item("com.a")}));
  Json trail = Json::array();
  trail.push_back({{"e", "unknown"}, {"at", 0}});
  for (int i = 1; i <= 100; ++i) trail.push_back({{"e", "retry"}, {"at", i}});
  progress(nullptr, {{"loginTrail", trail}});
  const auto& kept = live().login_trail;
  ASSERT_EQ(kept.size(), 60u);
  EXPECT_EQ(kept[9].at, 10u);
  EXPECT_EQ(kept[10].at, 51u);
  EXPECT_EQ(kept.back().at, 100u);
}

TEST_F(Attempt, UnknownAttemptChangesNothing) {
  progress("com.a", {{"status", "failed"}});
  EXPECT_FALSE(fs::exists(history() / "live" / (kId + ".json")));
}

TEST_F(Attempt, ItemStatusNotesMarkOnlyThePhoneTheCallerWorksOn) {
  const std::string other_id = "6a1c3e7f-2b4d-4c6e-8f0a-1b3d5f7a9c2e";
  const std::string other_udid = "00008110-00AAAAAAAAAAAAAA";
  begin(Json::array({item("com.a"), item("com.b")}));
  ASSERT_TRUE(call("history_attempt_begin", {{"input", begin_input(Json::array({item("com.a")}), other_id, other_udid)}}).ok);

  note_item_status(app_, "com.a", "installing", other_udid);
  EXPECT_EQ(live().items[0].status, "pending");
  EXPECT_FALSE(live().admitted);
  EXPECT_EQ(live(other_id).items[0].status, "installing");
  EXPECT_TRUE(live(other_id).admitted);
  EXPECT_EQ(file(other_id).rev, 2u);
  EXPECT_TRUE(control_->wakeup.wait_for(std::chrono::milliseconds(0)));

  // Without a phone every live attempt is marked; a final status is left alone.
  live(other_id).items[0].status = "installed";
  note_item_status(app_, "com.a", "downloading");
  EXPECT_EQ(live().items[0].status, "downloading");
  EXPECT_EQ(live(other_id).items[0].status, "installed");
  // Once admitted, progress wakes the synchronisation.
  ASSERT_TRUE(control_->wakeup.wait_for(std::chrono::milliseconds(0)));
  progress("com.b", {{"status", "failed"}});
  EXPECT_TRUE(control_->wakeup.wait_for(std::chrono::milliseconds(0)));
}

TEST(LiveFile, ReadsDefaultsAndRefusesMissingKeys) {
  const std::string base =
      R"({"id":"5a1c3e7f-2b4d-4c6e-8f0a-1b3d5f7a9c2e","startedAt":1,"target":{"model":"M"},"placeholders":0,)"
      R"("stage":"device","items":[],"extra":{"x":[1]})";
  auto full = parse_live(base + R"(,"rev":4,"udidHash":"h"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->rev, 4u);
  EXPECT_EQ(full->sent_rev, 0u);
  EXPECT_EQ(full->sent_at, 0u);
  EXPECT_EQ(full->source, std::nullopt);
  EXPECT_FALSE(full->admitted);
  EXPECT_EQ(full->stop, std::nullopt);
  EXPECT_FALSE(parse_live(base + R"(,"udidHash":"h"})"));
  EXPECT_FALSE(parse_live(base + R"(,"rev":4})"));
  EXPECT_FALSE(parse_live(base + R"(,"rev":4,"udidHash":"h","rev":5})"));
  EXPECT_FALSE(parse_live(base + R"(,"rev":4,"udidHash":"h"})" + std::string("\0{}", 3)));
}

TEST(LiveFile, NoFolderNoFileNoComplaint) {
  test::TempFolder root;
  test::write_file(root / "History", "a file where the folder should be");
  test_support::DataFolderApp app(root.path());
  Live live;
  live.id = *parse_uuid(kId);
  write_live(app, live);
  remove_live(app, live.id);
  EXPECT_TRUE(fs::is_regular_file(root / "History"));
}

}  // namespace
}  // namespace tamrisk::history
