// Runs grouped into transfers (one phone, one local day) and each transfer's
// summary: states, application outcomes, preview, login and search text.
#include <gtest/gtest.h>

#include "history/transfers.hpp"

namespace tamrisk::history {
namespace {

// Checks how runs become transfers and how a transfer is summed up, all in memory. The grouping
// tests insert built runs into a Journal and pass it to select_runs, whose groups are keyed by
// local day and phone; load_group and search_facts then read a group through that Grouping. The
// summary tests skip the journal: they wrap a vector of runs in views and give those to
// status_counts or aggregate_days. The views point into the vector, so it has to outlive them and
// keep its elements in place.
constexpr std::uint64_t kHour = 3'600'000;
// 2025-03-09 00:00 UTC.
constexpr std::uint64_t kMar9 = 1741478400000;

// Writes n into the last two bytes, high byte first, so ids sort as their numbers do: 256 ends in
// 01 00. Numbers above 65535 would repeat earlier ids.
Uuid id_of(int n) {
  Uuid id{};
  id[15] = static_cast<std::uint8_t>(n);
  id[14] = static_cast<std::uint8_t>(n >> 8);
  return id;
}

Item item(const std::string& bundle, const std::string& status) {
  Item i;
  i.bundle_id = bundle;
  i.name = "App " + bundle;
  i.status = status;
  return i;
}

// An empty phone leaves phone_key unset, which makes the grouping fall back to the model and name
// set here. The finish is one minute after the start.
Run run(int n, std::uint64_t started, std::vector<Item> items, const std::string& phone = "p1") {
  Run r;
  r.id = id_of(n);
  r.started_at = started;
  r.finished_at = started + 60'000;
  r.outcome = "ok";
  r.device = {"iPhone16,1", "Телефон", "17.4"};
  r.items = std::move(items);
  r.kind = "run";
  if (!phone.empty()) r.phone_key = phone;
  return r;
}

Run blocked(int n, std::uint64_t started, std::vector<Item> items) {
  Run r = run(n, started, std::move(items));
  r.kind = "blocked";
  r.stage = "login";
  r.reason = "Нет входа";
  return r;
}

// Marks the runs from index running_from on as in progress; -1 marks none. With three runs,
// running_from 2 marks the last one alone. Each view keeps a pointer to its run, not a copy.
std::vector<RunView> views(const std::vector<history::Run>& runs, int running_from = -1) {
  std::vector<RunView> out;
  for (std::size_t i = 0; i < runs.size(); ++i)
    out.push_back({&runs[i], running_from >= 0 && static_cast<int>(i) >= running_from});
  return out;
}

// A journal held in memory, as the views see one.
Journal journal_of(const std::deque<history::Run>& runs) {
  Journal j;
  for (const auto& r : runs) insert_run_sorted(j, r);
  return j;
}

std::vector<std::string> keys(const Grouping& g) {
  std::vector<std::string> out;
  for (const auto& t : g.groups) out.push_back(t.key);
  return out;
}

// The offset is in minutes and is subtracted from the UTC time, so zones east of Greenwich have
// negative values. With -180, 21:30 UTC on 9 March becomes 00:30 on the 10th; with 300, 03:00 UTC
// becomes 22:00 on the 8th. With 60 the epoch itself falls on the last day of 1969.
TEST(TransferDay, LocalDayFollowsTheOffset) {
  struct Case {
    std::uint64_t at;
    std::int32_t tz;
    const char* day;
  } cases[] = {
      {kMar9 + 21 * kHour + 30 * 60'000, 0, "2025-03-09"},
      {kMar9 + 21 * kHour + 30 * 60'000, -180, "2025-03-10"},  // UTC+3: 00:30 next day
      {kMar9 + 3 * kHour, 300, "2025-03-08"},                  // UTC-5: 22:00 the day before
      {kMar9 + 3 * kHour, -840, "2025-03-09"},                 // UTC+14
      {kMar9 - 1, 0, "2025-03-08"},
      {951782400000, 0, "2000-02-29"},
      {0, 0, "1970-01-01"},
      {0, 60, "1969-12-31"},  // before the epoch in local time
      {253402300799999, 0, "9999-12-31"},
  };
  for (const auto& c : cases) EXPECT_EQ(local_day(c.at, c.tz), c.day) << c.at << " " << c.tz;
  // Times beyond the signed range never overflow; they read as early dates.
  EXPECT_FALSE(local_day(~std::uint64_t(0), -840).empty());
}

TEST(TransferGrouping, OnePhoneOneLocalDayMakesOneTransfer) {
  const std::uint64_t late = kMar9 + 20 * kHour + 50 * 60'000;  // 23:50 at UTC+3
  // The local starts at UTC+3 are 23:50 for run 1, 00:10 the next day for run 2 and 23:55 for run
  // 3. So p1 is split at midnight, while p2 stays on the 9th.
  std::deque<history::Run> journal = {run(1, late, {item("a", "installed")}), run(2, late + 20 * 60'000, {item("b", "failed")}),
                             run(3, late + 5 * 60'000, {item("c", "failed")}, "p2")};
  const Journal j = journal_of(journal);
  auto g = select_runs(j, {}, -180, 0);
  EXPECT_EQ(keys(g), (std::vector<std::string>{"2025-03-10|p1", "2025-03-09|p2", "2025-03-09|p1"}));
  // At UTC the first two share a day.
  g = select_runs(j, {}, 0, 0);
  // Transfers are ordered by the start of their first run. p2 began at 20:55 UTC and p1 at 20:50,
  // so p2 comes first, although run 2 of p1 began later still, at 21:10.
  EXPECT_EQ(keys(g), (std::vector<std::string>{"2025-03-09|p2", "2025-03-09|p1"}));
  ASSERT_EQ(g.groups[1].runs.size(), 2u);
  EXPECT_EQ(g.entry(g.groups[1].runs[0]).id, id_of(1));
  EXPECT_EQ(load_group(g, g.groups[1]).views[1].run->items[0].bundle_id, "b");
}

// A start beyond the signed range reads as a day before 1970: the phone's
// runs of that day are still one transfer, whatever lies between them.
TEST(TransferGrouping, ADayIsOneTransferAlsoAcrossTheEndOfTime) {
  // Read as signed, the start of run 3 is -60001 ms; less the hour of offset 60 it falls on 31
  // December 1969, as does run 1 with its start 0. Run 2, on 2 January, lies between them in
  // unsigned order. The helper's 60'000 for the finish brings run 3 exactly to the greatest value,
  // without wrapping.
  const std::uint64_t last = ~std::uint64_t(0);
  const Journal j = journal_of({run(1, 0, {item("a", "installed")}), run(2, 100'000'000, {item("b", "installed")}),
                                run(3, last - 60'000, {item("c", "installed")})});
  const auto g = select_runs(j, {}, 60, 0);
  ASSERT_EQ(keys(g), (std::vector<std::string>{"1970-01-02|p1", "1969-12-31|p1"}));
  ASSERT_EQ(g.groups[1].runs.size(), 2u);
  EXPECT_EQ(g.entry(g.groups[1].runs[0]).id, id_of(1));
  EXPECT_EQ(g.entry(g.groups[1].runs[1]).id, id_of(3));
}

TEST(TransferGrouping, RunsWithoutPhoneKeyGroupByModelAndNameRestoredOnesToo) {
  std::deque<history::Run> journal = {run(1, kMar9, {item("a", "installed")}, ""),
                             run(2, kMar9 + kHour, {item("b", "installed")}, ""),
                             run(3, kMar9 + 2 * kHour, {item("c", "installed")}, "p1"),
                             run(4, kMar9 + 3 * kHour, {item("d", "installed")}, ""),
                             run(5, kMar9 + 4 * kHour, {item("e", "installed")}, ""),
                             run(6, kMar9 + 5 * kHour, {item("f", "installed")}, "")};
  // Two restored runs of one model on one day (the server keeps no name):
  // one transfer of their own.
  for (int i : {3, 4}) {
    // The indexes count from 0, so these are runs 4 and 5. With the name cleared, their key ends
    // in a bare colon.
    journal[i].restored = true;
    journal[i].device.name.clear();
  }
  journal[5].device.name = "Другой";
  const Journal j = journal_of(journal);
  const auto g = select_runs(j, {}, 0, 0);
  // The first starts are 05:00, 03:00, 02:00 and 00:00, hence this order. Run 3 has a phone key
  // and stays apart from runs 1 and 2, though its model and name are the same.
  EXPECT_EQ(keys(g), (std::vector<std::string>{"2025-03-09|m:iPhone16,1:Другой", "2025-03-09|m:iPhone16,1:",
                                               "2025-03-09|p1", "2025-03-09|m:iPhone16,1:Телефон"}));
  EXPECT_EQ(g.groups[1].runs.size(), 2u);
  EXPECT_EQ(g.groups[3].runs.size(), 2u);
}

// Earlier builds wrote restored runs with a made-up key "run:<id>"; such lines
// read as runs without a phone key.
TEST(TransferGrouping, MadeUpRunKeysOfOldLinesReadAsNone) {
  history::Run r = run(1, kMar9, {item("a", "installed")}, "run:00000000-0000-0000-0000-000000000001");
  r.restored = true;
  const auto line = compact(to_json(r));
  const auto back = parse_run_line(line);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->phone_key);
  EXPECT_EQ(parse_run_line(compact(to_json(run(2, kMar9, {item("a", "installed")}, std::string(64, 'a')))))->phone_key,
            std::string(64, 'a'));
}

// The index holds each run's words for the list search; they are lower-cased
// once, on the first search, and runs added later come lower-cased.
TEST(TransferGrouping, SearchWordsFromTheIndexMatchTheWholeRuns) {
  // Both runs are of one phone and one day, so groups[0] holds them all. The capitals set below, Ё
  // among them, make the two search texts differ unless both ways of building them change case
  // alike.
  std::deque<history::Run> runs = {run(1, kMar9, {item("a", "installed")}), run(2, kMar9 + kHour, {item("b", "failed")})};
  runs[0].items[0].name = "ПОЧТА Ёлки";
  runs[1].items[0].account = "Ann***a@Mail.ru";
  runs[1].items[0].use = Account{"USE***r@x.ru", "f1"};
  runs[1].source = DeviceRef{"iPhone12,1", "Старый"};
  Journal j = journal_of(runs);
  auto same_as_whole = [&](const Grouping& g) {
    const auto loaded = load_group(g, g.groups[0]);
    const SearchFacts whole = search_facts(loaded.views, {{id_of(2), 42}});
    const SearchFacts indexed = search_facts(g, g.groups[0], {{id_of(2), 42}}, "f1");
    EXPECT_EQ(indexed.search_text, whole.search_text);
    EXPECT_EQ(indexed.fingerprints, whole.fingerprints);
    // Fingerprints are read from the runs only when one of them is asked for.
    EXPECT_TRUE(search_facts(g, g.groups[0], {}, "f2").fingerprints.empty());
    EXPECT_EQ(indexed.number, whole.number);
    EXPECT_EQ(indexed.source, whole.source);
  };
  same_as_whole(select_runs(j, {}, 0, 0));
  j.lower_words();
  same_as_whole(select_runs(j, {}, 0, 0));
  history::Run later = run(3, kMar9 + 2 * kHour, {item("c", "installed")});
  later.items[0].name = "КАРТЫ";
  insert_run_sorted(j, later);
  const auto g = select_runs(j, {}, 0, 0);
  same_as_whole(g);
  // The comparison above would also pass if both ways missed the new run, so its lower-cased name
  // is looked for directly.
  EXPECT_NE(search_facts(g, g.groups[0], {}).search_text.find("карты"), std::string::npos);
}

TEST(TransferGrouping, TransfersNewestFirstAndEqualStartsByGreaterKey) {
  // Runs 1, 2 and 3 start at the same moment, so the key decides between their transfers. Phone a
  // also has run 4 one millisecond later, yet its transfer stays last, because a transfer's place
  // follows its first run.
  std::deque<history::Run> journal = {run(3, kMar9, {item("a", "installed")}, "b"), run(2, kMar9, {item("a", "installed")}, "a"),
                             run(1, kMar9, {item("a", "installed")}, "b2"),
                             run(4, kMar9 + 1, {item("a", "installed")}, "a")};
  const Journal j = journal_of(journal);
  const auto g = select_runs(j, {}, 0, 0);
  // "b" is a prefix of "b2", so it sorts after it.
  EXPECT_EQ(keys(g), (std::vector<std::string>{"2025-03-09|b2", "2025-03-09|b", "2025-03-09|a"}));
  ASSERT_EQ(g.groups[2].runs.size(), 2u);
  EXPECT_EQ(g.entry(g.groups[2].runs[0]).id, id_of(2));
}

TEST(TransferGrouping, AttemptsInProgressStandForTheirJournalRun) {
  std::deque<history::Run> journal = {run(1, kMar9, {item("a", "installed")}), run(2, kMar9 + kHour, {item("b", "failed")})};
  Live admitted;
  admitted.id = id_of(1);
  admitted.started_at = kMar9 + 10;
  admitted.target = {"iPhone16,1", "iPhone Ани"};
  admitted.udid_hash = "p1";
  admitted.admitted = true;
  admitted.items = {item("a", "installing")};
  // A copy under the id of journal run 2 that is not admitted. It is not shown and hides run 2 as
  // well, so one run is left of the four records.
  Live waiting = admitted;
  waiting.id = id_of(2);
  waiting.admitted = false;

  const Journal j = journal_of(journal);
  // The last argument is the current time. An attempt in progress has no finish yet, so its view
  // takes this time, 05:00, as finished_at.
  const auto g = select_runs(j, {admitted, waiting}, 0, kMar9 + 5 * kHour);
  ASSERT_EQ(g.groups.size(), 1u);
  ASSERT_EQ(g.groups[0].runs.size(), 1u) << "neither the not yet admitted attempt nor its journal run is shown";
  const auto loaded = load_group(g, g.groups[0]);
  const RunView& v = loaded.views[0];
  EXPECT_TRUE(v.running);
  EXPECT_EQ(v.run->items[0].status, "installing");
  EXPECT_EQ(v.run->finished_at, kMar9 + 5 * kHour);
  EXPECT_EQ(v.run->device, (Device{"iPhone16,1", "", ""}));
  EXPECT_EQ(v.run->device_label, "iPhone Ани");
  EXPECT_EQ(v.run->kind, "run");
  // A clock behind the start never makes it finish before it began.
  const auto early = select_runs(j, {admitted}, 0, 5);
  EXPECT_EQ(load_group(early, early.groups[0]).views[0].run->finished_at, kMar9 + 10);
}

// One row of the table below; status and attempt are the expected results, with attempt the index,
// from 0, of the run that decided the status.
struct StatusCase {
  const char* name;
  std::vector<std::string> statuses;  // the application's status per run, "-" when the run lacks it
  bool last_running;
  const char* status;
  std::uint64_t attempt;
};

TEST(TransferApps, FinalStatusOfAnApplicationAcrossAttempts) {
  // An installed application stays installed whatever follows, and the last run that installed it
  // is named. A later skipped takes over from a failure; a later cancelled does not. Pending
  // counts over a failure just while its run goes on: failed then pending gives pending from run 1
  // when that run is running, and failed from run 0 when it is finished.
  const StatusCase cases[] = {
      {"installed wins over a later failure", {"installed", "failed"}, false, "installed", 0},
      {"the last installed", {"installed", "failed", "installed"}, false, "installed", 2},
      {"skipped after failed", {"failed", "skipped"}, false, "skipped", 1},
      {"pending in a running attempt", {"failed", "pending"}, true, "pending", 1},
      {"downloading in a running attempt", {"failed", "downloading"}, true, "installing", 1},
      {"pending in a finished run", {"failed", "pending"}, false, "failed", 0},
      {"cancelled alone", {"cancelled"}, false, "cancelled", 0},
      {"account_skipped is cancelled", {"failed", "account_skipped"}, false, "failed", 0},
      {"unknown statuses fail", {"not_confirmed"}, false, "failed", 0},
      {"missing from the first run", {"-", "installed"}, false, "installed", 1},
  };
  for (const auto& c : cases) {
    std::vector<history::Run> runs;
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      // This item comes first in each run, so the application under test is at index 1, also where
      // the first run lacks it.
      std::vector<Item> items = {item("other", "installed")};
      if (c.statuses[i] != "-") items.push_back(item("app", c.statuses[i]));
      runs.push_back(run(static_cast<int>(i), kMar9 + i, items));
    }
    const auto apps = status_counts(views(runs, c.last_running ? static_cast<int>(runs.size()) - 1 : -1));
    ASSERT_EQ(apps.size(), 2u) << c.name;
    EXPECT_EQ(apps[1].bundle_id, "app") << c.name;
    EXPECT_EQ(apps[1].status, c.status) << c.name;
    EXPECT_EQ(apps[1].attempt, c.attempt) << c.name;
  }
}

TEST(TransferApps, BlockedRunsGiveOrderAndNamesButNoStatus) {
  // Run 1 shows b and run 2 shows a, while run 3 lists a before b. The order is that of first
  // sight, so b comes first, but the item and the attempt index are taken from run 3.
  Item a1 = item("a", "failed"), a2 = item("a", "failed"), b = item("b", "failed");
  a1.name = "first blocked";
  a2.name = "second blocked";
  const std::vector<history::Run> runs = {blocked(1, kMar9, {b}), blocked(2, kMar9 + 1, {a1}), blocked(3, kMar9 + 2, {a2, b})};
  const auto apps = status_counts(views(runs));
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].bundle_id, "b");
  EXPECT_EQ(apps[0].attempt, 2u) << "the last blocked run holding it";
  EXPECT_EQ(apps[1].status, "none");
  EXPECT_EQ(apps[1].attempt, 2u) << "the last blocked run holding it";
  EXPECT_EQ(apps[1].item->name, "second blocked");
  // A later blocked run gives the latest item (name, icon, origin) also
  // after an open one; the status stays the open run's.
  Item open_a = item("a", "failed");
  open_a.name = "open";
  open_a.from = "lib";
  a2.icon = std::string(64, 'b');
  const std::vector<history::Run> mixed = {blocked(1, kMar9, {a1}), run(2, kMar9 + 1, {open_a}),
                                           blocked(3, kMar9 + 2, {a2})};
  const auto mixed_apps = status_counts(views(mixed));
  ASSERT_EQ(mixed_apps.size(), 1u);
  EXPECT_EQ(mixed_apps[0].status, "failed");
  EXPECT_EQ(mixed_apps[0].attempt, 1u);
  EXPECT_EQ(mixed_apps[0].item->name, "second blocked");
  const auto mixed_summary = aggregate_days("k", "d", views(mixed), {});
  ASSERT_EQ(mixed_summary.preview.size(), 1u);
  EXPECT_EQ(mixed_summary.preview[0].name, "second blocked");
  EXPECT_EQ(mixed_summary.preview[0].icon, a2.icon);
  EXPECT_EQ(mixed_summary.from.src, 1u) << "the blocked run's item has no origin";
  EXPECT_EQ(mixed_summary.from.lib, 0u);

  // With blocked runs alone the applications count under none, not failed, and the state is "none"
  // too. Such runs still count as attempts and set the finish: run 3 starts at kMar9 + 2 and lasts
  // 60'000 ms.
  const auto s = aggregate_days("k", "d", views(runs), {});
  EXPECT_EQ(s.state, "none");
  EXPECT_TRUE(s.problem);
  EXPECT_EQ(s.counts.none, 2u);
  EXPECT_EQ(s.counts.all, 2u);
  EXPECT_FALSE(s.stop_code);
  EXPECT_EQ(s.finished_at, kMar9 + 2 + 60'000);
  EXPECT_EQ(s.blocked_stage, "login");
  EXPECT_EQ(s.blocked_reason, "Нет входа");
  EXPECT_EQ(s.attempts, 3u);
}

TEST(TransferSummaryState, FirstRuleThatApplies) {
  // The rows follow the order of the rules. A running attempt gives live; then all installed or
  // skipped gives ok, even with the outcome "stopped"; then comes stopped, and last warn or bad,
  // by whether anything was installed. A blocked run leaves the state alone but raises problem. An
  // empty list does not pass for all installed, so it gives bad.
  struct Case {
    const char* name;
    std::vector<std::string> statuses;
    const char* outcome;
    bool running;
    bool with_blocked;
    const char* state;
    bool problem;
  } cases[] = {
      {"running", {"failed"}, "ok", true, false, "live", false},
      {"running with a blocked run", {"installing"}, "ok", true, true, "live", true},
      {"all installed or skipped", {"installed", "skipped"}, "stopped", false, false, "ok", false},
      {"ok but a run was blocked", {"installed"}, "ok", false, true, "ok", true},
      {"stopped", {"installed", "failed"}, "stopped", false, false, "stopped", true},
      {"some installed", {"installed", "failed"}, "failed", false, false, "warn", true},
      {"nothing installed", {"failed", "cancelled"}, "ok", false, false, "bad", true},
      {"no items", {}, "failed", false, false, "bad", true},
      {"no items, stopped", {}, "stopped", false, false, "stopped", true},
  };
  for (const auto& c : cases) {
    std::vector<history::Run> runs;
    if (c.with_blocked) runs.push_back(blocked(9, kMar9 - 1, {}));
    std::vector<Item> items;
    for (std::size_t i = 0; i < c.statuses.size(); ++i) items.push_back(item("app" + std::to_string(i), c.statuses[i]));
    runs.push_back(run(1, kMar9, items));
    runs.back().outcome = c.outcome;
    const auto s = aggregate_days("k", "d", views(runs, c.running ? static_cast<int>(runs.size()) - 1 : -1), {});
    EXPECT_EQ(s.state, c.state) << c.name;
    EXPECT_EQ(s.problem, c.problem) << c.name;
    EXPECT_EQ(s.finished_at.has_value(), !c.running) << c.name;
  }
}

TEST(TransferSummaryParts, PreviewLoginCountsAndSearchText) {
  Account anna{"ann***a@mail.ru", "fp-anna"}, boris{"bo***s@mail.ru", "fp-boris"};
  std::vector<Item> items;
  const char* statuses[] = {"pending", "installed", "failed", "installed", "pending", "failed", "installed"};
  for (int i = 0; i < 7; ++i) {
    Item it = item("app" + std::to_string(i), statuses[i]);
    it.name = "Игра " + std::to_string(i);
    // The first account gets items 0 to 2 and, by its mask alone, item 6: four against three,
    // which makes it the login.
    it.use = i < 3 ? anna : boris;
    if (i == 6) it.use = Account{anna.mask, std::nullopt};  // counts with anna's, whose fp stays
    it.from = i == 0 ? "lib" : i == 1 ? "stub" : i == 2 ? "other" : "src";
    items.push_back(it);
  }
  items[0].buy = Account{"c***@x.ru", "fp-buy"};
  items[1].account = "c***@x.ru";
  std::vector<history::Run> runs = {run(1, kMar9, items)};
  runs[0].outcome = "failed";
  runs[0].device_label = "iPhone ПРО";
  runs[0].source = DeviceRef{"iPhone12,1", "Старый"};
  const auto s = aggregate_days("k", "d", views(runs), {{id_of(1), 42}, {id_of(7), 99}});

  std::vector<std::string> preview;
  for (const auto& p : s.preview) preview.push_back(p.bundle_id + ":" + std::string(p.status));
  // Failed applications come first, then installed ones as "done", each group in the run's order.
  // The two pending ones are left out of the five entries.
  EXPECT_EQ(preview, (std::vector<std::string>{"app2:failed", "app5:failed", "app1:done", "app3:done", "app6:done"}));
  EXPECT_EQ(s.counts.installed, 3u);
  EXPECT_EQ(s.counts.pending, 2u);
  EXPECT_EQ(s.from.lib, 1u);
  EXPECT_EQ(s.from.stub, 1u);
  // The unknown origin "other" of item 2 counts as src, with items 3 to 6: 1 + 4 = 5.
  EXPECT_EQ(s.from.src, 5u);
  EXPECT_EQ(s.login, anna);
  EXPECT_EQ(s.number, 42u);
  EXPECT_EQ(s.state, "warn");
  EXPECT_EQ(s.target, (DeviceRef{"iPhone16,1", "iPhone ПРО"}));
  // The label stands here in place of the phone's own name. Items 0 and 1 both hold c***@x.ru, but
  // it appears once, since a buyer's mask is not searched. The masks of the use accounts follow,
  // one per item, with repeats kept.
  EXPECT_EQ(s.search_text,
            "iphone16,1 iphone про 42 iphone12,1 старый игра 0 игра 1 игра 2 игра 3 игра 4 игра 5 игра 6 c***@x.ru "
            "ann***a@mail.ru ann***a@mail.ru ann***a@mail.ru bo***s@mail.ru bo***s@mail.ru bo***s@mail.ru "
            "ann***a@mail.ru");
  EXPECT_EQ(s.fingerprints, (std::vector<std::string>{"fp-buy", "fp-anna", "fp-anna", "fp-anna", "fp-boris",
                                                       "fp-boris", "fp-boris"}));

  // Three items each: the account whose first item comes later; no use
  // account at all: the run's first account.
  runs[0].items.pop_back();
  EXPECT_EQ(aggregate_days("k", "d", views(runs), {}).login, boris);
  for (auto& it : runs[0].items) it.use.reset();
  runs[0].accounts = {"z***@x.ru", "y***@x.ru"};
  EXPECT_EQ(aggregate_days("k", "d", views(runs), {}).login, (Account{"z***@x.ru", std::nullopt}));
  runs[0].accounts.clear();
  // Item 1 still has its account and item 0 its buyer, but neither is taken as the login. With no
  // entry in the map of numbers, the number is missing from the search text as well.
  const auto bare = aggregate_days("k", "d", views(runs), {});
  EXPECT_FALSE(bare.login);
  EXPECT_FALSE(bare.number);
  EXPECT_EQ(bare.search_text.find("42"), std::string::npos);
}

TEST(TransferSummaryParts, CurrentSourceAndStopComeFromTheRightRuns) {
  history::Run first = run(1, kMar9, {item("a", "failed")});
  first.source = DeviceRef{"iPhone12,1", "Старый"};
  first.stop = Stop{"user_stopped", std::nullopt, std::nullopt, std::nullopt};
  history::Run second = run(2, kMar9 + 1, {item("a", "installing"), item("b", "installing")});
  history::Run third = blocked(3, kMar9 + 2, {item("c", "failed")});
  const std::vector<history::Run> runs = {first, second, third};
  const auto s = aggregate_days("k", "d", views(runs), {});
  EXPECT_EQ(s.current, "App b") << "a failed earlier and its install did not finish";
  EXPECT_EQ(s.source, first.source);
  EXPECT_FALSE(s.stop_code) << "the last open run had no stop";
  EXPECT_EQ(s.started_at, kMar9);
  // The position among the views decides, not the start time: first starts earlier but stands last
  // here, so its stop is the one reported.
  const std::vector<history::Run> stopped = {second, first};
  EXPECT_EQ(aggregate_days("k", "d", views(stopped), {}).stop_code, "user_stopped");
}

}  // namespace
}  // namespace tamrisk::history
