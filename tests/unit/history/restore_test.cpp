// Bringing the history back from the server: the list readers, the paging
// with its caps and cursor, and the merge into the journal.
#include <gtest/gtest.h>

#include "history/live.hpp"
#include "history/payloads.hpp"
#include "history/views.hpp"
#include "history/restore.hpp"
#include "history/sync_state.hpp"
#include "unit/history/sync_fixture.hpp"

namespace tamrisk::history {
namespace {

using test_support::nth_id;
using test_support::sample_run;
using test_support::SyncFixture;
namespace t = tamrisk::test;
namespace fs = std::filesystem;

Json run_entry() {
  return Json::parse(R"({"id":"11111111-1111-4111-8111-111111111111","started_at":5,"finished_at":9,
    "outcome":"ok","device_model":"iPhone14,2","placeholders":2,
    "items":[{"bundle_id":"com.a","name":"A","status":"installed","version":"1","from_file":true}]})");
}

Json attempt_entry() {
  return Json::parse(R"({"id":"22222222-2222-4222-8222-222222222222","started_at":5,"finished_at":9,
    "outcome":"stopped","target_model":"iPhone15,3","kind":"run","reason":"mail someone@example.com now",
    "stop":{"code":"user_stopped","phase":"downloading","at":7},
    "items":[{"bundle_id":"com.a","name":"A","status":"failed","buy":{"mask":"zz***z@example.com"},
              "steps":[{"step":"download","at":6,"ok":false}],"error_code":"Bad"},
             {"bundle_id":"com.b","name":"B","status":"installed","buy":{"mask":"aa***a@example.com"}},
             {"bundle_id":"com.c","name":"C","status":"installed","buy":{"mask":"zz***z@example.com"}}]})");
}

TEST(RestoreReaders, RunEntries) {
  auto run = parse_server_run(run_entry());
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->restored);
  EXPECT_EQ(run->device.model, "iPhone14,2");
  EXPECT_EQ(run->placeholders, 2u);
  EXPECT_TRUE(run->items[0].from_file);
  // No phone: the views group it by model and name.
  EXPECT_FALSE(run->phone_key);

  struct Case {
    const char* key;
    Json value;
    bool reads;
  };
  for (const Case& c : {Case{"placeholders", Json(), false}, Case{"placeholders", 4294967296ull, false},
                        Case{"started_at", 1.5, false}, Case{"started_at", -5, false}, Case{"started_at", "5", false},
                        Case{"id", "11111111111141118111111111111111", true},
                        Case{"id", "{11111111-1111-4111-8111-111111111111}", true},
                        Case{"id", "urn:uuid:11111111-1111-4111-8111-11111111111A", true}, Case{"id", "x", false},
                        Case{"device_model", 7, true}, Case{"items", Json::array(), false},
                        Case{"outcome", "weird", false}, Case{"finished_at", 1, false},
                        Case{"device_model", std::string(40, 'A'), true},
                        Case{"device_model", std::string(41, 'A'), false},
                        Case{"device_model", "iPhone 12", false}}) {
    Json e = run_entry();
    if (c.value.is_null())
      e.erase(c.key);
    else
      e[c.key] = c.value;
    EXPECT_EQ(parse_server_run(e).has_value(), c.reads) << c.key << " " << c.value.dump();
  }
  Json e = run_entry();
  e["items"][0].erase("status");
  EXPECT_FALSE(parse_server_run(e));
  EXPECT_FALSE(parse_server_run(Json::array()));
}

TEST(RestoreReaders, AttemptEntries) {
  auto run = parse_server_attempt(attempt_entry());
  ASSERT_TRUE(run);
  EXPECT_EQ(run->device.model, "iPhone15,3");
  EXPECT_EQ(run->placeholders, 0u);
  EXPECT_EQ(run->accounts, (std::vector<std::string>{"aa***a@example.com", "zz***z@example.com"}));
  EXPECT_EQ(run->items[0].account, "zz***z@example.com");
  EXPECT_FALSE(run->items[0].buy);
  ASSERT_EQ(run->items[0].steps.size(), 1u);
  EXPECT_EQ(run->stop, (Stop{"user_stopped", std::nullopt, "downloading", 7}));
  // Values come as the server holds them: not masked, cut or checked again.
  EXPECT_EQ(run->reason, "mail someone@example.com now");
  EXPECT_EQ(run->items[0].error_code, "Bad");
  Json long_texts = attempt_entry();
  long_texts["items"][0]["name"] = std::string(300, 'n');
  long_texts["items"][0]["buy"]["mask"] = "someone@example.com";
  long_texts["items"][0]["steps"].push_back(Json{{"step", "unknown"}, {"at", 8}, {"ok", true}});
  auto kept = parse_server_attempt(long_texts);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->items[0].name, std::string(300, 'n'));
  EXPECT_EQ(kept->items[0].account, "someone@example.com");
  EXPECT_EQ(kept->items[0].steps.size(), 2u);
  EXPECT_EQ(kept->accounts, (std::vector<std::string>{"aa***a@example.com", "someone@example.com", "zz***z@example.com"}));

  Json e = attempt_entry();
  e["stop"].erase("code");
  e["items"][0]["steps"].push_back(Json::parse(R"({"step":"install","ok":true})"));
  e.erase("target_model");
  run = parse_server_attempt(e);
  ASSERT_TRUE(run);
  EXPECT_FALSE(run->stop);
  EXPECT_TRUE(run->items[0].steps.empty());
  EXPECT_EQ(run->device.model, "");

  // A stop the journal does not allow is dropped; the attempt stays.
  for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
           {"code", "exploded"}, {"detail", "no spaces allowed"}, {"phase", "flying"}}) {
    e = attempt_entry();
    e["stop"][key] = value;
    run = parse_server_attempt(e);
    ASSERT_TRUE(run) << key;
    EXPECT_FALSE(run->stop) << key;
    EXPECT_EQ(run->outcome, "stopped");
    EXPECT_EQ(run->items.size(), 3u);
  }
  e = attempt_entry();
  e["stop"]["detail"] = "install_timeout";
  EXPECT_EQ(parse_server_attempt(e)->stop->detail, "install_timeout");
  e = attempt_entry();
  e["items"][1]["status"] = "installing";  // not final
  EXPECT_FALSE(parse_server_attempt(e));
  e = attempt_entry();
  e["items"][1]["steps"] = Json::parse(R"([{"step":"install","at":1,"ok":"true"}])");
  ASSERT_TRUE(parse_server_attempt(e));
  EXPECT_TRUE(parse_server_attempt(e)->items[1].steps.empty());
}

// The list answers are read as the server client reads them for the restore.
std::optional<Run> attempt_from_text(const std::string& text) {
  const auto doc = server::parse_answer(text, /*mark_repeated_keys=*/true);
  if (!doc) return std::nullopt;
  return parse_server_attempt(*doc);
}

TEST(RestoreReaders, AKeyGivenTwiceRefusesTheStopOrTheSteps) {
  const std::string head = R"({"id":"22222222-2222-4222-8222-222222222222","started_at":5,"finished_at":9,
    "outcome":"stopped","items":[{"bundle_id":"com.a","name":"A","status":"failed","steps":)";
  struct Case {
    const char* name;
    const char* steps;
    const char* stop;
    std::size_t steps_kept;
    bool stop_kept;
  };
  for (const Case& c : {
           Case{"sound", R"([{"step":"download","at":6,"ok":false}])", R"({"code":"user_stopped","at":7})", 1, true},
           Case{"stop_code_twice", R"([{"step":"download","at":6,"ok":false}])",
                R"({"code":"user_stopped","code":"crashed"})", 1, false},
           Case{"stop_at_twice", R"([{"step":"download","at":6,"ok":false}])",
                R"({"code":"crashed","at":7,"at":8})", 1, false},
           Case{"step_ok_twice", R"([{"step":"download","at":6,"ok":false,"ok":true}])", R"({"code":"crashed"})", 0,
                true},
           Case{"second_step_stopped_twice",
                R"([{"step":"download","at":6,"ok":true},{"step":"install","at":7,"ok":false,"stopped":true,"stopped":false}])",
                R"({"code":"crashed"})", 0, true},
           // A key the record does not name may repeat.
           Case{"unnamed_keys_twice", R"([{"step":"download","at":6,"ok":false,"x":1,"x":2}])",
                R"({"code":"crashed","note":1,"note":2})", 1, true},
       }) {
    SCOPED_TRACE(c.name);
    const auto run = attempt_from_text(head + c.steps + "}],\"stop\":" + c.stop + "}");
    ASSERT_TRUE(run) << "the attempt itself stays";
    EXPECT_EQ(run->items[0].steps.size(), c.steps_kept);
    EXPECT_EQ(run->stop.has_value(), c.stop_kept);
  }
}

class Restore : public SyncFixture {
 protected:
  SyncEntry entry() {
    auto state = read_sync_state(history() / "sync.json");
    return sync_entry_for(state, maker_.base_url());
  }
  std::vector<history::Run> journal_runs() {
    return read_runs(journal_file()).value().all();
  }
  void serve_runs(std::size_t from, std::size_t count) {
    std::vector<history::Run> runs;
    for (std::size_t i = from; i < from + count; ++i) runs.push_back(sample_run(i));
    for (const auto& p : run_payload(runs)) maker_.add_history_run(p);
  }
  Json before_of(const test::RecordedRequest& r) { return Json::parse(r.body)["before"]; }
};

// A new user's road: transfers journaled in one data folder, synced, and
// brought back into a second folder against the same server; both folders'
// history pages side by side.
TEST_F(Restore, SecondFolderBringsBackWhatTheFirstSentOnce) {
  journal({sample_run(1), sample_run(2, "run")});
  const std::string udid = "00008030-000A1B2C3D4E5F60";
  const std::uint64_t t0 = 1700000100000;
  auto attempt = [&](std::size_t n, std::uint64_t start, const std::string& outcome, const std::string& status) {
    const std::string id = uuid_text(nth_id(n));
    ASSERT_TRUE(call("history_attempt_begin",
                     {{"input",
                       {{"id", id},
                        {"startedAt", start},
                        {"target", {{"model", "iPhone16,1"}, {"label", "iPhone 15 Pro"}}},
                        {"source", {{"model", "iPhone12,1"}, {"label", "iPhone 11"}}},
                        {"placeholders", 0},
                        {"udid", udid},
                        {"items", Json::array({{{"bundleId", "com.example.maps"}, {"name", "Карты"}, {"from", "src"}}})}}}})
                    .ok);
    note_item_status(app_, "com.example.maps", "installing", udid);
    const Json run = {{"id", id},
                      {"startedAt", start},
                      {"finishedAt", start + 60000},
                      {"outcome", outcome},
                      {"device", {{"model", "iPhone16,1"}, {"name", "Рабочий"}, {"ios", "17.4"}}},
                      {"placeholders", 0},
                      {"items", Json::array({{{"bundleId", "com.example.maps"}, {"name", "Карты"}, {"status", status}}})}};
    ASSERT_TRUE(call("history_record", {{"run", run}, {"icons", Json::object()}}).ok);
  };
  // One transfer of two attempts on one phone, then two runs of another phone
  // recorded without an attempt.
  attempt(3, t0, "failed", "failed");
  attempt(4, t0 + 600000, "ok", "installed");
  for (std::size_t n : {5, 6}) {
    const Json run = {{"id", uuid_text(nth_id(n))},
                      {"startedAt", t0 + n * 1000000},
                      {"finishedAt", t0 + n * 1000000 + 9000},
                      {"outcome", "ok"},
                      {"device", {{"model", "iPhone13,2"}, {"name", "Телефон"}, {"ios", "17.4"}}},
                      {"placeholders", 1},
                      {"items", Json::array({{{"bundleId", "com.example.c"}, {"name", "C"}, {"status", "installed"}}})}};
    ASSERT_TRUE(call("history_record", {{"run", run}, {"icons", Json::object()}}).ok);
  }
  ASSERT_TRUE(pass());
  EXPECT_TRUE(entry().restored);
  EXPECT_EQ(maker_.history_runs().size(), 3u);
  EXPECT_EQ(maker_.history_attempts().size(), 3u);

  TransferQuery query;
  query.limit = 20;
  auto rows = [&](shell::AppHandle& app, HistoryControl& control) {
    const Json page = transfers(app, control, query).value();
    std::vector<std::string> out;
    for (const auto& t : page["transfers"])
      out.push_back(t["target"]["model"].get<std::string>() + "/" + t["target"]["label"].get<std::string>() + " " +
                    (t["source"].is_null() ? "-" : t["source"]["label"].get<std::string>()) + " x" +
                    std::to_string(t["attempts"].get<int>()) + " №" + t["number"].dump());
    return out;
  };
  EXPECT_EQ(rows(app_, *control_), (std::vector<std::string>{"iPhone13,2/ - x2 №null",
                                                             "iPhone16,1/iPhone 15 Pro iPhone 11 x2 №3",
                                                             "iPhone14,2/ - x2 №1"}));

  t::TempFolder other_root;
  library::test_support::DataFolderApp other(other_root.path());
  HistoryControl other_control;
  ASSERT_TRUE(sync_once(other, other_control, SyncTarget{client_, system_root_.path()}));
  const auto journal = read_runs(other_root.path() / "History" / "runs.jsonl").value();
  ASSERT_EQ(journal.runs.size(), 6u);
  for (std::size_t i : {1, 2, 3, 4, 5, 6}) EXPECT_EQ(journal.ids.count(nth_id(i)), 1u);
  for (const auto& r : journal.all()) EXPECT_TRUE(r.restored);
  // Every run comes back and the transfers keep their attempts. What the
  // server's lists do not carry stays behind: the phone's label and name, the
  // source phone and the numbers (the server gives those only to uploads).
  EXPECT_EQ(rows(other, other_control), (std::vector<std::string>{"iPhone13,2/ - x2 №null", "iPhone16,1/ - x2 №null",
                                                                   "iPhone14,2/ - x2 №null"}));

  // Once only; restored runs never go back up.
  const auto runs_uploads = maker_.requests("/history/runs").size();
  const auto lists = maker_.requests("/history/runs/list").size();
  ASSERT_TRUE(sync_once(other, other_control, SyncTarget{client_, system_root_.path()}));
  EXPECT_EQ(maker_.requests("/history/runs/list").size(), lists);
  EXPECT_EQ(maker_.requests("/history/runs").size(), runs_uploads);
  EXPECT_EQ(read_runs(other_root.path() / "History" / "runs.jsonl").value().runs.size(), 6u);
}

// A list is paged up to its cap; what was read is merged, the attempts are
// asked for and the restore is done.
TEST_F(Restore, PagesFollowTheCursorUpToTheCapAndTheRestoreIsDone) {
  serve_runs(0, 47);
  RestoreLimits limits;
  limits.pages_per_list = 2;
  ASSERT_TRUE(sync_once(app_, *control_, SyncTarget{client_, system_root_.path(), limits}));
  auto lists = maker_.requests("/history/runs/list");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(before_of(lists[0]), nullptr);
  EXPECT_EQ(before_of(lists[1]), "20");
  EXPECT_EQ(maker_.requests("/history/attempts/list").size(), 1u);
  EXPECT_TRUE(entry().restored);
  EXPECT_EQ(journal_runs().size(), 40u);
  EXPECT_EQ(t::read_file(history() / "sync.json").find("restoreList"), std::string::npos);

  ASSERT_TRUE(sync_once(app_, *control_, SyncTarget{client_, system_root_.path(), limits}));
  EXPECT_EQ(maker_.requests("/history/runs/list").size(), 2u);

  // Runs beyond what is held in memory at once go to the journal as they
  // come; the restore still reads every page.
  t::TempFolder other_root;
  library::test_support::DataFolderApp other(other_root.path());
  HistoryControl other_control;
  limits = {};
  limits.bytes = 1;
  ASSERT_TRUE(sync_once(other, other_control, SyncTarget{client_, system_root_.path(), limits}));
  const auto other_journal = read_runs(other_root.path() / "History" / "runs.jsonl").value();
  EXPECT_EQ(other_journal.runs.size(), 47u);
  EXPECT_EQ(test::lines(t::read_file(other_root.path() / "History" / "runs.jsonl")).size(), 47u);
}

TEST_F(Restore, UnreadableEntriesTwinsAndKnownIds) {
  journal({sample_run(5)});
  serve_runs(5, 1);  // already in the journal
  serve_runs(6, 1);
  Json twin = run_payload({sample_run(6)})[0];
  twin["items"][0]["name"] = "Второй";
  maker_.add_history_run(twin);
  ASSERT_TRUE(pass());
  // Both entries of one id are written; the journal reads the first.
  const auto text = t::read_file(journal_file());
  EXPECT_EQ(test::lines(text).size(), 3u);
  EXPECT_NE(text.find("Второй"), std::string::npos);
  const auto runs = journal_runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].items[0].name, "Приложение 6");
  EXPECT_EQ(control_->journal->runs.size(), 2u);
  EXPECT_TRUE(entry().restored);

  // A page whose entries all fail to read still counts for the paging, and
  // the restore is done without a word.
  t::TempFolder other_root;
  library::test_support::DataFolderApp other(other_root.path());
  HistoryControl other_control;
  t::MakerServer bad;
  for (int i = 0; i < 25; ++i) bad.add_history_attempt(Json{{"id", "nope"}, {"finished_at", 1}});
  bad.add_history_attempt(attempt_payload({sample_run(9, "run")})[0]);
  server::Client bad_client(bad.settings(), test_support::quiet_hooks());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(sync_once(other, other_control, SyncTarget{bad_client, system_root_.path()}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(bad.requests("/history/attempts/list").size(), 2u);
  EXPECT_EQ(read_runs(other_root.path() / "History" / "runs.jsonl").value().runs.size(), 1u);
  ASSERT_TRUE(sync_once(other, other_control, SyncTarget{bad_client, system_root_.path()}));
  EXPECT_EQ(bad.requests("/history/attempts/list").size(), 2u);
}

// What the server sends is read by the restore's own rules: a stop or a step
// that gives a key twice is not taken with one of its values.
TEST_F(Restore, RepeatedKeysOfAStopOrAStepAreRefusedAndTheAttemptKept) {
  maker_.queue("/history/runs/list", t::CannedAnswer(200, R"({"runs":[],"next":null})"));
  maker_.queue("/history/attempts/list", t::CannedAnswer(200, R"({"attempts":[
    {"id":"22222222-2222-4222-8222-222222222222","started_at":5,"finished_at":9,"outcome":"stopped",
     "stop":{"code":"user_stopped","phase":"downloading","code":"crashed"},
     "items":[{"bundle_id":"com.a","name":"A","status":"failed","steps":[{"step":"download","at":6,"ok":false,"ok":true}]},
              {"bundle_id":"com.b","name":"B","status":"installed","steps":[{"step":"install","at":8,"ok":true}]}]}],
    "next":null})"));
  ASSERT_TRUE(pass());
  const auto runs = journal_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_FALSE(runs[0].stop);
  EXPECT_TRUE(runs[0].items[0].steps.empty());
  ASSERT_EQ(runs[0].items[1].steps.size(), 1u);
  EXPECT_TRUE(entry().restored);
}

TEST_F(Restore, FailedPageDropsThePassAndStartsOverNextTime) {
  serve_runs(0, 3);
  maker_.queue("/history/attempts/list", t::CannedAnswer(422, R"({"detail":"invalid"})"));
  EXPECT_FALSE(pass());
  EXPECT_FALSE(fs::exists(journal_file()) && !journal_runs().empty());
  EXPECT_FALSE(entry().restored);
  ASSERT_TRUE(pass());
  EXPECT_EQ(journal_runs().size(), 3u);
  const auto lists = maker_.requests("/history/runs/list");
  EXPECT_EQ(before_of(lists.back()), nullptr);
}

}  // namespace
}  // namespace tamrisk::history
