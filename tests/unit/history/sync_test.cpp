// The synchronisation: the loop's waits, the journal batches, the attempts in
// progress, against the maker's server stand-in.
#include <gtest/gtest.h>

#include "history/sync_state.hpp"
#include "unit/history/sync_fixture.hpp"

namespace tamrisk::history {
namespace {

using namespace std::chrono_literals;
using test_support::nth_id;
using test_support::sample_run;
using test_support::SyncFixture;
namespace t = tamrisk::test;
namespace fs = std::filesystem;

struct Waited {
  std::chrono::milliseconds d;
  bool wakeable;
  bool operator==(const Waited&) const = default;
};

// Runs the loop over scripted pass results with a stored wake-up signal.
std::vector<Waited> loop_waits(std::vector<bool> passes, bool signal) {
  std::vector<Waited> waits;
  std::size_t done = 0;
  SyncTimers timers;
  timers.wait = [&](std::chrono::milliseconds d, bool wakeable) {
    waits.push_back({d, wakeable});
    if (!wakeable || !signal) return false;
    signal = false;
    return true;
  };
  timers.go_on = [&] { return done < passes.size(); };
  run_sync_loop([&] { return passes[done++]; }, timers);
  return waits;
}

TEST(SyncLoop, BacksOffAfterFailuresAndTakesWakeupsOnlyInTheNormalWait) {
  EXPECT_EQ(loop_waits({false, false, false, false, false, false, true}, false),
            (std::vector<Waited>{{40s, false}, {80s, false}, {160s, false}, {320s, false}, {600s, false},
                                 {600s, false}, {20s, true}}));
  // A signal stored during a back-off waits for the next successful pass.
  EXPECT_EQ(loop_waits({false, true, true}, true),
            (std::vector<Waited>{{40s, false}, {20s, true}, {10s, false}, {20s, true}}));
}

TEST(SyncLoop, WakeupWaitsOnTheOnePermit) {
  Wakeup w;
  w.notify();
  w.notify();
  EXPECT_TRUE(w.wait_for(0ms));
  EXPECT_FALSE(w.wait_for(1ms));
}

std::string lines_of(const std::vector<history::Run>& runs) {
  std::string out;
  for (const auto& r : runs) out += compact(to_json(r)) + "\n";
  return out;
}

TEST(RunsToSend, BatchesByCountAndBytesAndPassesOverWhatIsNotSent) {
  history::Run restored = sample_run(3);
  restored.restored = true;
  const std::string head = lines_of({sample_run(1)}) + "not json\n" + lines_of({restored});
  const std::string bytes = head + lines_of({sample_run(4), sample_run(5)}) + R"({"id":"unfinished)";
  RunBatch b = runs_to_send(bytes, 0, 2, 1 << 20);
  ASSERT_EQ(b.runs.size(), 2u);
  EXPECT_EQ(b.runs[0].id, nth_id(1));
  EXPECT_EQ(b.runs[1].id, nth_id(4));
  EXPECT_EQ(b.next, head.size() + lines_of({sample_run(4)}).size());
  b = runs_to_send(bytes, b.next, 2, 1 << 20);
  ASSERT_EQ(b.runs.size(), 1u);
  EXPECT_EQ(b.next, bytes.size() - std::string(R"({"id":"unfinished)").size());
  EXPECT_EQ(runs_to_send(bytes, b.next).next, b.next);  // the unfinished line stays
  // The first run of a batch goes whatever its size; the next waits.
  b = runs_to_send(bytes, 0, 20, 10);
  ASSERT_EQ(b.runs.size(), 1u);
  EXPECT_EQ(b.next, head.size());
  // Only lines that are passed over: consumed, nothing to send.
  b = runs_to_send("x\n{}\n", 0);
  EXPECT_TRUE(b.runs.empty());
  EXPECT_EQ(b.next, 5u);
}

class Sync : public SyncFixture {
 protected:
  SyncEntry entry() {
    auto state = read_sync_state(history() / "sync.json");
    return sync_entry_for(state, maker_.base_url());
  }
};

TEST_F(Sync, JournalGoesUpInBatchesAndAttemptsBringNumbers) {
  std::vector<history::Run> runs;
  for (std::size_t i = 0; i < 45; ++i) runs.push_back(sample_run(i, i % 9 == 0 ? std::optional<std::string>("run") : std::nullopt));
  journal(runs);
  ASSERT_TRUE(pass());
  EXPECT_EQ(to("/history/runs").size(), 3u);
  EXPECT_EQ(maker_.history_runs().size(), 40u);
  EXPECT_EQ(maker_.history_attempts().size(), 5u);
  EXPECT_EQ(entry().sent, fs::file_size(journal_file()));
  const auto numbers = load_numbers(app_, *control_);
  ASSERT_EQ(numbers.size(), 5u);
  EXPECT_EQ(numbers.at(nth_id(9)), *maker_.number_of(uuid_text(nth_id(9))));
  EXPECT_EQ(maker_.computer_infos().size(), 1u);

  // Nothing new: nothing sent. A new run: only it.
  const auto before = maker_.requests().size();
  ASSERT_TRUE(pass());
  EXPECT_EQ(maker_.requests().size(), before);
  journal({sample_run(100)});
  ASSERT_TRUE(pass());
  ASSERT_EQ(maker_.requests().size(), before + 1);
  EXPECT_EQ(Json::parse(maker_.requests().back().body)["runs"].size(), 1u);

  // A journal replaced by another goes up again from the start.
  fs::remove(journal_file());
  journal({sample_run(200), sample_run(201)});
  ASSERT_TRUE(pass());
  EXPECT_EQ(Json::parse(to("/history/runs").back().body)["runs"].size(), 2u);
  EXPECT_EQ(entry().sent, fs::file_size(journal_file()));
}

TEST_F(Sync, FailedRequestKeepsTheBatchForTheNextPass) {
  journal({sample_run(1), sample_run(2, "blocked")});
  maker_.queue("/history/attempts", t::CannedAnswer(422, R"({"detail":"invalid"})"));
  EXPECT_FALSE(pass());
  EXPECT_EQ(entry().sent, 0u);
  ASSERT_TRUE(pass());
  // The whole batch again: the run reached the server twice.
  EXPECT_EQ(to("/history/runs").size(), 2u);
  EXPECT_EQ(entry().sent, fs::file_size(journal_file()));

  // sync.json that cannot be saved fails the pass.
  journal({sample_run(3)});
  fs::remove(history() / "sync.json");
  fs::create_directories(history() / "sync.json" / "x");
  EXPECT_FALSE(pass());
}

TEST_F(Sync, AttemptsInProgressGoUpWhenChangedAndSpacedOut) {
  for (std::size_t i = 0; i < 31; ++i) {
    Live live;
    live.id = nth_id(i);
    live.rev = 1;
    live.admitted = i != 30;  // never sent while not admitted
    live.target = {"iPhone14,2", ""};
    live.items = sample_run(i).items;
    control_->attempts[live.id] = live;
  }
  auto uploaded = [&] {
    std::size_t n = 0;
    for (const auto& r : to("/history/attempts")) n += Json::parse(r.body)["attempts"].size();
    return n;
  };
  ASSERT_TRUE(pass());
  EXPECT_EQ(uploaded(), 20u);
  ASSERT_TRUE(pass());
  EXPECT_EQ(uploaded(), 30u);
  EXPECT_EQ(load_numbers(app_, *control_).size(), 30u);

  // Changed 5 s after its upload: held back; changed 25 times: sent once, its latest.
  control_->attempts[nth_id(0)].rev = 26;
  clock_ms_ += 5000;
  ASSERT_TRUE(pass());
  EXPECT_EQ(uploaded(), 30u);
  clock_ms_ += 5000;
  ASSERT_TRUE(pass());
  EXPECT_EQ(uploaded(), 31u);
  EXPECT_EQ(Json::parse(to("/history/attempts").back().body)["attempts"][0]["rev"], 26);
  EXPECT_EQ(control_->attempts[nth_id(0)].sent_rev, 26u);

  // A failed upload changes nothing.
  control_->attempts[nth_id(1)].rev = 2;
  clock_ms_ += 20000;
  maker_.queue("/history/attempts", t::CannedAnswer(422, R"({"detail":"invalid"})"));
  EXPECT_FALSE(pass());
  EXPECT_EQ(control_->attempts[nth_id(1)].sent_rev, 1u);
}

}  // namespace
}  // namespace tamrisk::history
