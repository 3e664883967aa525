// The bodies sent to the maker's server: each value checked again against its
// form, null or left out when it fails, members in ascending key order.
#include <gtest/gtest.h>

#include "history/payloads.hpp"

namespace tamrisk::history {
namespace {

// The text with every object's members in ascending byte order.
std::string sorted(const Json& v) { return nlohmann::json::parse(v.dump()).dump(); }

Item full_item() {
  Item i;
  i.bundle_id = "com.example.a";
  i.name = "A";
  i.version = "1.0";
  i.status = "failed";
  i.reason = "bad user@example.com here";
  i.from = "lib";
  i.size = 42;
  i.sha256 = std::string(64, 'a');
  i.buy = Account{"us***r@example.com", std::string(32, 'f')};
  i.use = Account{"us***r@example.com", std::string(64, 'f')};
  i.error_code = "Bad_code";
  i.store = true;
  i.store_in = std::vector<std::string>{"us", "de", "ru"};
  i.storefront = "us";
  i.version_from = "latest";
  i.latest_code = "no_answer";
  i.detail = std::string(600, 'x') + " a@b.c";
  for (int s = 0; s < 12; ++s) i.steps.push_back(Step{s % 2 ? "download" : "unknown_step", std::uint64_t(s), true, false});
  for (int s = 0; s < 10; ++s) i.steps.push_back(Step{"install", std::uint64_t(100 + s), false, s == 0});
  return i;
}

Run sample_run() {
  Run r;
  r.id = *parse_uuid("11111111-1111-4111-8111-111111111111");
  r.started_at = 1;
  r.finished_at = 2;
  r.outcome = "failed";
  r.device = {"iPhone14,2", "n", "17"};
  r.placeholders = 3;
  r.items = {full_item()};
  return r;
}

TEST(Payloads, ItemValuesAreCheckedAgain) {
  const Json p = item_payload(full_item());
  EXPECT_EQ(p.dump(), sorted(p));
  EXPECT_EQ(p["reason"], "bad Apple ID here");
  EXPECT_EQ(p["from"], "lib");
  EXPECT_EQ(p["error_code"], nullptr);  // an upper-case letter
  EXPECT_EQ(p["store_in"], Json::array({"us", "ru"}));
  EXPECT_EQ(p["buy"], Json::parse(R"({"fp":"ffffffffffffffffffffffffffffffff","mask":"us***r@example.com"})"));
  EXPECT_EQ(p["use"]["fp"], nullptr);  // 64 characters
  EXPECT_EQ(p["detail"].get<std::string>().size(), 500u);
  ASSERT_EQ(p["steps"].size(), 8u);  // known names only, the first 8
  EXPECT_EQ(p["steps"][0], Json::parse(R"({"at":1,"ok":true,"step":"download"})"));
  EXPECT_EQ(p["steps"][6], Json::parse(R"({"at":100,"ok":false,"step":"install","stopped":true})"));
  EXPECT_EQ(p["sha256"], std::string(64, 'a'));

  Item bare;
  bare.bundle_id = "b";
  bare.name = "B";
  bare.status = "installed";
  bare.from = "elsewhere";
  bare.sha256 = std::string(64, 'A');
  bare.storefront = "US";
  bare.store_in = std::vector<std::string>{"de"};
  bare.buy = Account{"nobody", std::nullopt};
  bare.use = Account{"us***r@EXAMPLE.com", std::nullopt};
  bare.version_from = "other";
  const Json b = item_payload(bare);
  EXPECT_EQ(b, Json::parse(R"({"app_store_id":null,"bundle_id":"b","error_code":null,"file":false,"from":"src",
    "name":"B","reason":null,"sha256":null,"size":0,"status":"installed","steps":[],"store_in":[],"version":""})"));
}

TEST(Payloads, RunsAttemptsAndLiveAttempts) {
  history::Run r = sample_run();
  const Json runs = run_payload({r});
  EXPECT_EQ(runs[0], Json::parse(R"({"device_model":"iPhone14,2","finished_at":2,
    "id":"11111111-1111-4111-8111-111111111111","items":[{"app_store_id":null,"bundle_id":"com.example.a",
    "from_file":false,"name":"A","reason":"bad Apple ID here","status":"failed","version":"1.0"}],
    "outcome":"failed","placeholders":3,"started_at":1})"));

  struct Case {
    std::optional<std::string> kind, stage;
    Json want_kind, want_stage;
  };
  for (const Case& c : {Case{"run", "login", "run", nullptr}, Case{"blocked", std::nullopt, "blocked", "device"},
                        Case{"blocked", "queue", "blocked", "device"}, Case{"blocked", "login", "blocked", "login"},
                        Case{"other", "device", "run", nullptr}}) {
    r.kind = c.kind;
    r.stage = c.stage;
    const Json a = attempt_payload({r})[0];
    EXPECT_EQ(a["kind"], c.want_kind);
    EXPECT_EQ(a["stage"], c.want_stage);
  }
  EXPECT_EQ(attempt_payload({r})[0]["rev"], 1);
  EXPECT_EQ(attempt_payload({r})[0]["login_trail"], nullptr);
  r.reason_code = "Upper";
  r.stop = Stop{"user_stopped", std::nullopt, "elsewhere", 5};
  r.device_label = std::string(80, 'L');
  r.login_trail = {{"unknown", 1}};
  Json a = attempt_payload({r})[0];
  EXPECT_EQ(a.dump(), sorted(a));
  EXPECT_EQ(a["reason_code"], nullptr);
  EXPECT_EQ(a["stop"], nullptr);
  EXPECT_EQ(a["target"]["label"], std::string(60, 'L'));
  EXPECT_EQ(a["login_trail"], Json::array());  // not empty before the filter
  r.stop = Stop{"crashed", std::nullopt, std::nullopt, std::nullopt};
  for (int i = 0; i < 70; ++i) r.login_trail.push_back({"retry", std::uint64_t(i)});
  a = attempt_payload({r})[0];
  EXPECT_EQ(a["stop"], Json::parse(R"({"code":"crashed"})"));
  ASSERT_EQ(a["login_trail"].size(), 60u);
  EXPECT_EQ(a["login_trail"][10], Json::parse(R"({"at":20,"e":"retry"})"));
  EXPECT_TRUE(a["items"][0].contains("detail"));

  Live live;
  live.id = r.id;
  live.rev = 0;
  live.target = {"iPhone15,2", "Мой"};
  live.items = {full_item()};
  const Json l = live_attempt_payload({live})[0];
  EXPECT_EQ(l.dump(), sorted(l));
  EXPECT_EQ(l["rev"], 0);
  EXPECT_EQ(l["app_version"], TAMRISK_VERSION);
  EXPECT_EQ(l["source"], nullptr);
  EXPECT_FALSE(l["items"][0].contains("detail"));
  EXPECT_EQ(l["target"], Json::parse(R"({"label":"Мой","model":"iPhone15,2"})"));
}

}  // namespace
}  // namespace tamrisk::history
