// Attempts left open by an earlier process: closed as stopped runs at the
// first pass, journaled once, uploaded in the same pass; what else lies in the
// live folder is cleared unless this process may be writing it.
#include <gtest/gtest.h>

#include "history/recovery.hpp"
#include "unit/history/sync_fixture.hpp"

namespace tamrisk::history {
namespace {

using test_support::nth_id;
using test_support::SyncFixture;
namespace t = tamrisk::test;
namespace fs = std::filesystem;

Item live_item(const std::string& bundle, const std::string& status, std::vector<Step> steps = {}) {
  Item i;
  i.bundle_id = bundle;
  i.name = bundle;
  i.status = status;
  i.steps = std::move(steps);
  return i;
}

Live attempt(std::size_t n, std::vector<Item> items) {
  Live l;
  l.id = nth_id(n);
  l.started_at = 1700000000000;
  l.rev = 3;
  l.target = {"iPhone14,2", "Телефон"};
  l.udid_hash = std::string(64, 'a');
  l.admitted = true;
  l.stage = "device";
  l.items = std::move(items);
  return l;
}

class Recovery : public SyncFixture {
 protected:
  fs::path live_dir() const { return history() / "live"; }
  fs::path put(const Live& l, std::string name = "") {
    fs::create_directories(live_dir());
    const fs::path p = live_dir() / (name.empty() ? uuid_text(l.id) + ".json" : name);
    t::write_file(p, compact(to_json(l)));
    return p;
  }
  std::vector<history::Run> journal_runs() {
    auto j = read_runs(journal_file());
    if (!j) return {};
    return j.value().all();
  }
  // The process is taken to have started an hour from now: every file here is older.
  fs::file_time_type later_start() const { return fs::file_time_type::clock::now() + std::chrono::hours(1); }
};

TEST(CloseInterruptedItems, FinalStatuses) {
  auto items = close_interrupted_items({live_item("a", "pending"), live_item("b", "downloading"),
                                        live_item("c", "installing"), live_item("d", "installed"),
                                        live_item("e", "skipped")});
  std::vector<std::string> statuses;
  for (auto& i : items) statuses.push_back(i.status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"cancelled", "cancelled", "failed", "installed", "skipped"}));
  EXPECT_EQ(items[2].error_code, "not_confirmed");
  EXPECT_FALSE(items[3].error_code);
}

TEST_F(Recovery, LeftOpenAttemptBecomesAStoppedRunUploadedInTheSamePass) {
  const auto t0 = 1700000000000ull;
  const auto file = put(attempt(1, {live_item("com.a", "installed", {{"install", t0 + 1000, true, false}}),
                                    live_item("com.b", "installing", {{"download", t0 + 5000, true, false}}),
                                    live_item("com.c", "pending")}));
  ASSERT_TRUE(pass());
  EXPECT_FALSE(fs::exists(file));
  const auto runs = journal_runs();
  ASSERT_EQ(runs.size(), 1u);
  const auto& r = runs[0];
  EXPECT_EQ(r.outcome, "stopped");
  EXPECT_EQ(r.finished_at, t0 + 5000);
  ASSERT_TRUE(r.stop);
  EXPECT_EQ(r.stop->code, "app_closed");
  EXPECT_EQ(r.stop->phase, "installing");
  EXPECT_EQ(r.kind, "run");
  EXPECT_EQ(r.items[0].status, "installed");
  EXPECT_EQ(r.items[1].status, "failed");
  EXPECT_EQ(r.items[1].error_code, "not_confirmed");
  EXPECT_EQ(r.items[2].status, "cancelled");
  ASSERT_EQ(maker_.history_attempts().size(), 1u);
  EXPECT_EQ(maker_.history_attempts()[0]["outcome"], "stopped");

  // Only the first pass of a process recovers.
  put(attempt(2, {live_item("com.a", "pending")}));
  ASSERT_TRUE(pass());
  EXPECT_EQ(journal_runs().size(), 1u);
}

TEST_F(Recovery, StopsEndTimesAndRunsAlreadyJournaled) {
  Live stopped = attempt(1, {live_item("com.a", "downloading", {{"download", 1700000001000, false, false}})});
  stopped.stop = Stop{"user_stopped", std::nullopt, "downloading", 1700000003000};
  put(stopped);
  put(attempt(2, {live_item("com.b", "pending")}));
  // A third whose run was journaled before its file went.
  Live done = attempt(3, {live_item("com.c", "installed")});
  put(done);
  history::Run journaled = test_support::sample_run(3);
  journal({journaled});
  ASSERT_TRUE(recover_interrupted(app_, *control_, later_start()));
  std::map<Uuid, history::Run> by_id;
  for (auto& r : journal_runs()) by_id[r.id] = r;
  ASSERT_EQ(by_id.size(), 3u);
  EXPECT_EQ(by_id[nth_id(1)].stop->code, "user_stopped");
  EXPECT_EQ(by_id[nth_id(1)].finished_at, 1700000003000u);
  EXPECT_EQ(by_id[nth_id(2)].finished_at, by_id[nth_id(2)].started_at);
  EXPECT_EQ(by_id[nth_id(3)], journaled);
  EXPECT_TRUE(fs::is_empty(live_dir()));
}

TEST_F(Recovery, OtherFilesGoUnlessThisProcessMayBeWritingThem) {
  const auto started = later_start();
  put(attempt(1, {live_item("com.a", "pending")}), "notes.txt");
  put(attempt(2, {live_item("com.a", "pending")}), ".json");
  put(attempt(3, {live_item("com.a", "pending")}), "x.json.tmp");
  put(attempt(4, {live_item("com.a", "pending")}), "LOUD.JSON");
  t::write_file(live_dir() / "broken.json", "{");
  const auto fresh_tmp = put(attempt(5, {live_item("com.a", "pending")}), "y.json.tmp");
  fs::last_write_time(fresh_tmp, started + std::chrono::minutes(1));
  // This process's own attempt stays as it is.
  Live own = attempt(6, {live_item("com.a", "pending")});
  control_->attempts[own.id] = own;
  const auto own_file = put(own);
  const auto other = put(attempt(7, {live_item("com.a", "pending")}));
  Live no_items = attempt(8, {});
  const auto empty_file = put(no_items);

  ASSERT_TRUE(recover_interrupted(app_, *control_, started));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(live_dir())) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"y.json.tmp", own_file.filename().string()}));
  const auto runs = journal_runs();
  ASSERT_EQ(runs.size(), 1u);  // no run for the empty attempt, none for the others
  EXPECT_EQ(runs[0].id, nth_id(7));
}

TEST_F(Recovery, UnlistableFolderFailsTheFirstPassOnly) {
  fs::create_directories(history());
  t::write_file(history() / "live", "a file where the folder should be");
  EXPECT_FALSE(recover_interrupted(app_, *control_));
  EXPECT_TRUE(recover_interrupted(app_, *control_));
}

}  // namespace
}  // namespace tamrisk::history
