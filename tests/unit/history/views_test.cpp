// The three history views through the command table: exact answers for a
// prepared journal, paging, the date window, the search, attempts in progress.
#include <gtest/gtest.h>

#include "history/records.hpp"
#include "history/restore.hpp"
#include "history_fixture.hpp"
#include "platform/crypto.hpp"
#include "util/text.hpp"

namespace tamrisk::history {
namespace {

using test_support::HistoryFixture;
namespace fs = std::filesystem;

// Writes a journal file by hand, asks the history commands about it and compares the answers,
// often as whole JSON text. The run lines below serve both as input and as part of the expected
// answers, so their bytes and the order of their fields matter. Most tests go through call, which
// works on the fixture's app_ and control_; control_ holds the journal in memory between calls.
// Several tests therefore rewrite the file behind it and expect the next answer to follow the
// file.
const std::string kIcon(64, 'a');
// This one belongs to a use account in kRunA, the other to a buyer in kRunC, so the search tests
// can reach one transfer by each kind of account.
const std::string kFp = "0123456789abcdef0123456789abcdef";
const std::string kFp2 = "ffffffffffffffffffffffffffffffff";

// A run with some applications installed and one failed, then a second
// attempt that was blocked at the sign-in, 21:30 and 21:40 UTC on 9 March.
const std::string kRunA =
    R"({"id":"11111111-1111-4111-8111-111111111111","startedAt":1741555800000,"finishedAt":1741555860000,)"
    R"("outcome":"failed","device":{"model":"iPhone16,1","name":"Телефон","ios":"17.4"},"placeholders":0,)"
    R"("accounts":["ann***a@mail.ru"],"items":[{"bundleId":"com.a","name":"Карты","appStoreId":null,)"
    R"("version":"1.0","status":"installed","reason":null,"account":"ann***a@mail.ru","fromFile":false,)"
    R"("icon":")" + kIcon + R"(","from":"lib","use":{"mask":"ann***a@mail.ru","fp":")" + kFp + R"("}},)"
    R"({"bundleId":"com.b","name":"Почта","appStoreId":null,"version":"2.0","status":"failed","reason":null,)"
    R"("account":null,"fromFile":false,"icon":null,"from":"src"}],"kind":"run","deviceLabel":"iPhone 15 Pro",)"
    R"("source":{"model":"iPhone12,1","label":"iPhone 11"},"phoneKey":"k1"})";
// Same phone key as kRunA and ten minutes later, so the two make one transfer. Its item names no
// origin, and the summary counts such an item under src.
const std::string kRunB =
    R"({"id":"22222222-2222-4222-8222-222222222222","startedAt":1741556400000,"finishedAt":1741556401000,)"
    R"("outcome":"failed","device":{"model":"iPhone16,1","name":"Телефон","ios":"17.4"},"placeholders":0,)"
    R"("accounts":[],"items":[{"bundleId":"com.c","name":"Фото","appStoreId":null,"version":"",)"
    R"("status":"failed","reason":null,"account":null,"fromFile":false,"icon":null}],"kind":"blocked",)"
    R"("stage":"login","reason":"Нет входа","deviceLabel":"iPhone 15 Pro","phoneKey":"k1"})";
// Another phone two days later.
const std::string kRunC =
    R"({"id":"33333333-3333-4333-8333-333333333333","startedAt":1741700000000,"finishedAt":1741700001000,)"
    R"("outcome":"ok","device":{"model":"iPhone14,5","name":"","ios":"16.0"},"placeholders":0,"accounts":[],)"
    R"("items":[{"bundleId":"com.d","name":"Навигатор","appStoreId":null,"version":"","status":"installed",)"
    R"("reason":null,"account":null,"fromFile":false,"icon":null,"buy":{"mask":"bo***s@mail.ru","fp":")" +
    kFp2 + R"("}}],"kind":"run","deviceLabel":"Рабочий","phoneKey":"k2"})";

// What kRunA and kRunB add up to at UTC+3, where 21:30 UTC is 00:30 on the 10th. The start is that
// of A and the finish that of B. com.a is installed and com.b failed, hence "warn"; com.c was seen
// in the blocked run alone, so it counts as none and the preview shows it as pending. The number
// 17 comes from numbers.json, not from the runs.
const std::string kSummaryA =
    R"({"key":"2025-03-10|k1","day":"2025-03-10","number":17,"startedAt":1741555800000,"finishedAt":1741556401000,)"
    R"("state":"warn","problem":true,"attempts":2,"blockedStage":"login","blockedReason":"Нет входа",)"
    R"("stopCode":null,"target":{"model":"iPhone16,1","label":"iPhone 15 Pro"},)"
    R"("source":{"model":"iPhone12,1","label":"iPhone 11"},"from":{"src":2,"stub":0,"lib":1},)"
    R"("login":{"mask":"ann***a@mail.ru","fp":")" + kFp + R"("},"counts":{"all":3,"installed":1,"skipped":0,)"
    R"("failed":1,"cancelled":0,"pending":0,"installing":0,"none":1},"current":null,"preview":[)"
    R"({"bundleId":"com.b","name":"Почта","icon":null,"status":"failed"},)"
    R"({"bundleId":"com.a","name":"Карты","icon":")" + kIcon + R"(","status":"done"},)"
    R"({"bundleId":"com.c","name":"Фото","icon":null,"status":"pending"}]})";

// An attempt in the detailed answer is its journal line with one more field at the end. The last
// character is cut off to make room, so the line must end in its closing brace, without a newline.
std::string with_running(const std::string& line, bool running) {
  return line.substr(0, line.size() - 1) + R"(,"running":)" + (running ? "true" : "false") + "}";
}

class Views : public HistoryFixture {
 protected:
  // Replaces the whole file and ends each line with a newline. control_ is not told, so a journal
  // it already holds has to notice the change by itself.
  void write_journal(const std::vector<std::string>& lines) {
    fs::create_directories(history());
    std::string bytes;
    for (const auto& l : lines) bytes += l + "\n";
    test::write_file(journal_file(), bytes);
  }
  void write_numbers(const std::string& text) { test::write_file(history() / "numbers.json", text); }

  // A refused command is recorded as a failure but does not end the test; the returned text is
  // then that of the error.
  std::string answer(const std::string& name, const Json& args) {
    auto r = call(name, args);
    EXPECT_TRUE(r.ok) << name << ": " << r.value.dump();
    return r.value.dump();
  }
  // Uses UTC+3 unless the query brings its own offset, since a query without one is refused.
  Json page(Json query) {
    if (!query.contains("tzOffset")) query["tzOffset"] = -180;
    auto r = call("history_transfers", {{"query", query}});
    EXPECT_TRUE(r.ok) << r.value.dump();
    return r.value;
  }
  // Sets the limit to 20 whatever the query says and returns one page, so the tests using it need
  // to stay within twenty transfers.
  std::vector<std::string> keys(Json query) {
    query["limit"] = 20;
    const Json answer = page(std::move(query));
    std::vector<std::string> out;
    for (const auto& t : answer["transfers"]) out.push_back(t["key"]);
    return out;
  }
};

TEST_F(Views, EmptyHistory) {
  // No journal file exists yet. That is an empty history, not a failed read, so the lists answer
  // with nothing; asking for one transfer by its key is an error all the same.
  EXPECT_EQ(answer("history_transfers", {{"query", {{"tzOffset", 0}}}}),
            R"({"transfers":[],"days":{},"total":0,"next":null,"unreadable":0,"any":false})");
  EXPECT_EQ(answer("history_calendar", {{"month", ""}, {"tzOffset", 0}}), "{}");
  const auto r = call("history_transfer", {{"key", "2025-03-10|k1"}, {"tzOffset", 0}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value.dump(), R"({"code":"history","message":"Перенос не найден."})");
  // The dispatcher refuses a query without its offset before the body runs.
  EXPECT_FALSE(call("history_transfers", {{"query", {{"limit", 20}}}}).ok);
}

TEST_F(Views, ExactAnswersOfTheThreeCommands) {
  // The file has the later run first and a line that is not JSON. The attempts still come out by
  // start, kRunA before kRunB, and the bad line shows just as unreadable: 1.
  write_journal({kRunB, "not a run", kRunA});
  write_numbers(R"({"11111111-1111-4111-8111-111111111111":17,"44444444-4444-4444-8444-444444444444":3})");

  EXPECT_EQ(answer("history_transfers", {{"query", {{"tzOffset", -180}, {"limit", 20}}}}),
            R"({"transfers":[)" + kSummaryA + R"(],"days":{"2025-03-10":1},"total":1,"next":null,)"
            R"("unreadable":1,"any":true})");
  EXPECT_EQ(answer("history_transfer", {{"key", "2025-03-10|k1"}, {"tzOffset", -180}}),
            R"({"summary":)" + kSummaryA + R"(,"attempts":[)" + with_running(kRunA, false) + "," +
                with_running(kRunB, false) +
                R"(],"apps":[{"bundleId":"com.a","status":"installed","attempt":0},)"
                R"({"bundleId":"com.b","status":"failed","attempt":0},)"
                R"({"bundleId":"com.c","status":"none","attempt":1}]})");
  // Each day has two counts: its transfers, then those of them with a problem. The two runs are
  // one transfer, and the blocked one makes it a problem, hence [1,1]; kRunC alone gives [1,0].
  EXPECT_EQ(answer("history_calendar", {{"month", "2025-03"}, {"tzOffset", -180}}), R"({"2025-03-10":[1,1]})");

  // At UTC the same runs fall on the 9th, under another key.
  EXPECT_EQ(answer("history_calendar", {{"month", "2025-03"}, {"tzOffset", 0}}), R"({"2025-03-09":[1,1]})");
  EXPECT_FALSE(call("history_transfer", {{"key", "2025-03-10|k1"}, {"tzOffset", 0}}).ok);
  EXPECT_TRUE(call("history_transfer", {{"key", "2025-03-09|k1"}, {"tzOffset", 0}}).ok);
  // The month is matched as the beginning of the day's text, so "2025-3" finds nothing in
  // "2025-03-09", while "2025" or an empty month would find it.
  EXPECT_EQ(answer("history_calendar", {{"month", "2025-3"}, {"tzOffset", 0}}), "{}");
}

TEST_F(Views, TheJournalIsReadOnceAndAFailedReadIsTriedAgain) {
  // A folder where the file should be cannot be read.
  fs::create_directories(journal_file());
  // The failed read must not be kept as an empty journal: once the folder is gone and a real file
  // is there, the next call has to read it.
  const auto r = call("history_calendar", {{"month", ""}, {"tzOffset", 0}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value.dump(), R"({"code":"history","message":"Не удалось прочитать историю."})");
  fs::remove(journal_file());

  write_journal({kRunC});
  EXPECT_EQ(answer("history_calendar", {{"month", ""}, {"tzOffset", 0}}), R"({"2025-03-11":[1,0]})");
  ASSERT_TRUE(control_->journal);
  const Journal* kept = &*control_->journal;
  EXPECT_EQ(answer("history_calendar", {{"month", "2025"}, {"tzOffset", 0}}), R"({"2025-03-11":[1,0]})");
  EXPECT_EQ(&*control_->journal, kept);
  EXPECT_EQ(control_->journal->runs.size(), 1u) << "the journal in memory is the one the views read";
}

// Whatever the file became since it was read, the views answer what a fresh
// read of it answers: edits in the middle that keep each line's length, with
// a line appended or not, lines appended from outside, the file shortened,
// gone, or the same bytes written again.
TEST_F(Views, EveryChangeFromOutsideAnswersAsAFreshRead) {
  const std::string moved = util::replace_all(kRunA, R"("phoneKey":"k1")", R"("phoneKey":"k9")");
  // Putting [ for the opening brace makes the line unreadable without changing its length, so the
  // size of the file does not give the edit away.
  const std::string broken = "[" + kRunA.substr(1);
  const std::string kRunD = util::replace_all(util::replace_all(kRunC, "33333333-3333-4333-8333-333333333333",
                                                                "44444444-4444-4444-8444-444444444444"),
                                              R"("phoneKey":"k2")", R"("phoneKey":"k4")");
  ASSERT_EQ(moved.size(), kRunA.size());
  // Runs of other phones on an earlier day around the three, so that the
  // middle line lies far from both ends of the file.
  std::vector<std::string> before, after;
  // The number goes into the id and the phone key, so each line is a transfer of its own.
  // Replacing the leading digits of both times moves the runs to November 2023. They sort behind
  // the runs in the middle, which therefore stay on the first page of 20. The id takes 36
  // characters and the closing zero.
  for (int i = 0; i < 400; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "%08x-3333-4333-8333-333333333333", i);
    (i < 200 ? before : after)
        .push_back(util::replace_all(
            util::replace_all(util::replace_all(kRunC, "33333333-3333-4333-8333-333333333333", id), "17417000",
                              "17000000"),
            R"("phoneKey":"k2")", R"("phoneKey":"f)" + std::to_string(i) + "\""));
  }
  auto journal = [&](const std::vector<std::string>& middle, const std::vector<std::string>& appended) {
    std::vector<std::string> lines = before;
    lines.insert(lines.end(), middle.begin(), middle.end());
    lines.insert(lines.end(), after.begin(), after.end());
    lines.insert(lines.end(), appended.begin(), appended.end());
    return lines;
  };
  struct Case {
    const char* name;
    std::vector<std::string> middle, appended;
    bool removed = false;
  } cases[] = {
      {"a phone key rewritten in the middle, a line appended", {kRunC, moved, kRunB}, {kRunD}},
      {"a phone key rewritten in the middle", {kRunC, moved, kRunB}, {}},
      {"a line broken in place, a line appended", {kRunC, broken, kRunB}, {kRunD}},
      {"a line appended", {kRunC, kRunA, kRunB}, {kRunD}},
      {"the same bytes written again", {kRunC, kRunA, kRunB}, {}},
      {"shortened", {kRunC}, {}},
      {"removed", {}, {}, true},
  };
  // Joins the answers of all three views into one text, errors included, so one comparison covers
  // them. The keys are those the cases can create or remove. The control is a parameter, so that
  // two of them can be asked about the same file.
  auto answers = [&](HistoryControl& control) {
    std::string out;
    TransferQuery query;
    query.limit = 20;
    query.tz_offset = -180;
    auto listed = transfers(app_, control, query);
    if (!listed) return std::string("error");
    out += listed->dump();
    for (const char* key : {"2025-03-10|k1", "2025-03-10|k9", "2025-03-11|k2", "2025-03-11|k4"}) {
      auto detail = transfer(app_, control, key, -180);
      out += detail ? detail->dump() : detail.error().message;
    }
    auto days = calendar(app_, control, "", -180);
    return out + (days ? days->dump() : days.error().message);
  };
  for (const auto& c : cases) {
    HistoryControl kept;
    write_journal(journal({kRunC, kRunA, kRunB}, {}));
    const std::string first = answers(kept);
    // As if read long after the file's last change: its bytes are then
    // looked at again only when its size or times moved.
    ASSERT_TRUE(kept.journal);
    kept.journal->stamp.settled = true;
    if (c.removed)
      fs::remove(journal_file());
    else
      write_journal(journal(c.middle, c.appended));
    // A new control holds no journal and has to read the file as it now stands. Its answer is the
    // measure for the kept one, which read the file before the change.
    HistoryControl fresh;
    const std::string expected = answers(fresh);
    // Makes sure the change shows in the answers at all; otherwise a kept journal that noticed
    // nothing would pass too.
    if (std::string(c.name) != "the same bytes written again") {
      EXPECT_NE(expected, first) << c.name;
    }
    EXPECT_EQ(answers(kept), expected) << c.name;
  }
}

// What this process appends itself is no change from outside: the journal
// stays in memory, the recorded run held whole.
TEST_F(Views, OwnRecordingsKeepTheJournalInMemory) {
  write_journal({kRunC});
  // This call loads the journal into control_ before the recording, so there is something in
  // memory to keep.
  EXPECT_EQ(page({{"limit", 20}})["total"], 1);
  ASSERT_TRUE(control_->record_run(app_, *parse_run_line(kRunA)));
  EXPECT_EQ(page({{"limit", 20}})["total"], 2);
  ASSERT_TRUE(control_->journal);
  EXPECT_EQ(control_->journal->kept.size(), 1u) << "the file was read again";
  // The recorded line changed in place from outside shows as it now reads.
  const std::string moved = util::replace_all(kRunA, R"("phoneKey":"k1")", R"("phoneKey":"k9")");
  write_journal({kRunC, moved});
  EXPECT_EQ(keys({}), (std::vector<std::string>{"2025-03-11|k2", "2025-03-10|k9"}));
}

// Restored runs are checked against the file as it stands: one that a user
// removed from outside is written again, and nothing is lost of what the
// file now holds.
TEST_F(Views, RestoredRunsMeetTheJournalAsItNowStands) {
  write_journal({kRunA, kRunB});
  EXPECT_EQ(page({{"limit", 20}})["total"], 1);
  write_journal({kRunC});
  // The journal in memory still knows kRunA from the first read, but the file no longer has it.
  // Checked against memory, the run would be passed over as a duplicate; checked against the file,
  // it is added after kRunC. kRunB is not restored and stays gone.
  ASSERT_TRUE(merge_restored(app_, *control_, {*parse_run_line(kRunA)}));
  const auto kept = test::lines(test::read_file(journal_file()));
  ASSERT_EQ(kept.size(), 2u) << test::read_file(journal_file());
  EXPECT_EQ(page({{"limit", 20}})["total"], 2);
  ASSERT_TRUE(control_->journal);
  EXPECT_EQ(control_->journal->ids.size(), 2u);
}

TEST_F(Views, PagesOfTwentyWithTheirDaysAndNextKey) {
  std::vector<std::string> lines;
  for (int i = 0; i < 45; ++i) {
    std::string line = kRunC;
    char id[8], phone[4];
    std::snprintf(id, sizeof id, "%06d", i);
    std::snprintf(phone, sizeof phone, "%02d", i);
    // Replaces all but the last six digits of the id, so run 7 ends in 000007333333. Distinct ids
    // matter as well as distinct phones, for the runs must not pass for one another.
    line = util::replace_all(line, "33333333-3333-4333-8333-333333", std::string("33333333-3333-4333-8333-") + id);
    line = util::replace_all(line, "\"k2\"", std::string("\"p") + phone + "\"");
    // One an hour from 00:00 UTC on 9 March: 24 on the 9th, 21 on the 10th.
    line = util::replace_all(line, "1741700000000", std::to_string(1741478400000 + i * 3600000ull));
    line = util::replace_all(line, "1741700001000", std::to_string(1741478401000 + i * 3600000ull));
    lines.push_back(line);
  }
  write_journal(lines);

  auto first = page({{"limit", 20}, {"tzOffset", 0}});
  EXPECT_EQ(first["transfers"].size(), 20u);
  EXPECT_EQ(first["transfers"][0]["key"], "2025-03-10|p44");
  // Counts the whole day, not the page: the page has 20 transfers of the 10th, the day 21.
  EXPECT_EQ(first["days"].dump(), R"({"2025-03-10":21})");
  EXPECT_EQ(first["total"], 45);
  EXPECT_EQ(first["next"], "2025-03-10|p25");

  // next is the last key of the page before, and the new page starts after it: p25 ends the first
  // page, p24 opens the second. This page takes that one transfer from the 10th and 19 from the
  // 9th.
  auto second = page({{"limit", 20}, {"tzOffset", 0}, {"before", first["next"]}});
  EXPECT_EQ(second["transfers"].size(), 20u);
  EXPECT_EQ(second["transfers"][0]["key"], "2025-03-10|p24");
  EXPECT_EQ(second["days"].dump(), R"({"2025-03-09":24,"2025-03-10":21})");
  EXPECT_EQ(second["next"], "2025-03-09|p05");

  auto third = page({{"limit", 20}, {"tzOffset", 0}, {"before", second["next"]}});
  EXPECT_EQ(third["transfers"].size(), 5u);
  EXPECT_EQ(third["transfers"][4]["key"], "2025-03-09|p00");
  EXPECT_EQ(third["days"].dump(), R"({"2025-03-09":24})");
  EXPECT_TRUE(third["next"].is_null());

  // A key the filter does not keep: an empty page with the true total.
  auto lost = page({{"limit", 20}, {"tzOffset", 0}, {"before", "2025-03-10|p44"}, {"to", "2025-03-09"}});
  EXPECT_EQ(lost.dump(), R"({"transfers":[],"days":{},"total":24,"next":null,"unreadable":0,"any":true})");

  EXPECT_EQ(page({{"limit", 0}, {"tzOffset", 0}})["next"], "2025-03-10|p44") << "limit 0 is a page of one";
  EXPECT_EQ(page({{"limit", 500}, {"tzOffset", 0}})["transfers"].size(), 45u);
  // Both ends of the window are included, so a single day can be asked for by giving it twice.
  auto window = page({{"limit", 500}, {"tzOffset", 0}, {"from", "2025-03-10"}, {"to", "2025-03-10"}});
  EXPECT_EQ(window["total"], 21);
  EXPECT_EQ(page({{"tzOffset", 0}, {"from", "2025-03-10"}, {"to", "2025-03-09"}}).dump(),
            R"({"transfers":[],"days":{},"total":0,"next":null,"unreadable":0,"any":true})");

  std::vector<std::string> more;
  for (int i = 0; i < 60; ++i) {
    const std::string line = util::replace_all(lines[i % 45], "\"phoneKey\":\"p", "\"phoneKey\":\"q" + std::to_string(i / 45));
    // The first 45 copies get phones q000 to q044, the other 15 get q100 to q114, each set with
    // its own start of the id. With the 45 runs from before that makes 105 transfers, more than a
    // page may hold.
    more.push_back(util::replace_all(line, "33333333-3333-4333", i < 45 ? "44444444-4444-4444" : "55555555-5555-4555"));
  }
  lines.insert(lines.end(), more.begin(), more.end());
  write_journal(lines);
  control_->journal.reset();
  EXPECT_EQ(page({{"limit", 500}, {"tzOffset", 0}})["transfers"].size(), 100u) << "at most 100 a page";
}

TEST_F(Views, SearchByWordsNumberModelsAndAccount) {
  write_journal({kRunA, kRunB, kRunC});
  write_numbers(R"({"11111111-1111-4111-8111-111111111111":17})");
  const std::vector<std::string> both = {"2025-03-11|k2", "2025-03-10|k1"};
  const std::vector<std::string> k1 = {"2025-03-10|k1"}, k2 = {"2025-03-11|k2"}, none;
  // Each word must be found somewhere in the transfer's text, in any order, so "pro zzz" finds
  // nothing. The models and the fingerprint are further ways to match, not filters: "zzz" with a
  // known model still finds that phone. With nothing left to search for, as after "№" alone, the
  // models are ignored too. The date window applies on top: "iphone" fits both transfers, and the
  // window leaves one.
  struct Case {
    const char* name;
    Json query;
    std::vector<std::string> keys;
  } cases[] = {
      {"no search", Json::object(), both},
      {"blanks", {{"q", " \u3000 "}}, both},
      {"the number sign alone", {{"q", "№"}, {"models", {"iPhone0,0"}}}, both},
      {"by number", {{"q", "№17"}}, k1},
      {"by number after a blank", {{"q", " № 17 "}}, k1},
      {"words of the label in any case and order", {{"q", "PRO 15"}}, k1},
      {"application names", {{"q", "карты"}}, k1},
      {"a blocked run's application", {{"q", "фото"}}, k1},
      {"masked accounts", {{"q", "@mail.ru"}}, k1},
      {"a buyer's account is not searched as text", {{"q", "bo***s"}}, none},
      {"a word found nowhere", {{"q", "pro zzz"}}, none},
      {"a target model", {{"q", "zzz"}, {"models", {"iPhone14,5"}}}, k2},
      {"a source model", {{"q", "zzz"}, {"models", {"iPhone12,1"}}}, k1},
      {"a buyer's fingerprint", {{"q", "bo@"}, {"accountFp", kFp2}}, k2},
      {"a user's fingerprint", {{"q", "an@"}, {"accountFp", kFp}}, k1},
      {"window and search", {{"q", "iphone"}, {"from", "2025-03-11"}}, k2},
  };
  for (const auto& c : cases) EXPECT_EQ(keys(c.query), c.keys) << c.name;
}

TEST_F(Views, AnAttemptInProgressIsALiveTransfer) {
  const std::string udid = "00008110-001A2B3C4D5E6F70";
  const std::string id = "5a1c3e7f-2b4d-4c6e-8f0a-1b3d5f7a9c2e";
  // A fixed clock, 09:46:40 UTC on 10 March, so that the finish reported for the running attempt
  // can be checked exactly. The attempt starts at 07:00 UTC.
  control_->now = [] { return 1741600000000ull; };
  auto begun = call("history_attempt_begin",
                    {{"input",
                      {{"id", id},
                       {"startedAt", 1741590000000ull},
                       {"target", {{"model", "iPhone16,1"}, {"label", "iPhone 15 Pro"}}},
                       {"source", nullptr},
                       {"placeholders", 0},
                       {"udid", udid},
                       {"items", Json::array({{{"bundleId", "com.x"}, {"name", "Икс"}, {"from", "src"}},
                                              {{"bundleId", "com.y"}, {"name", "Игрек"}, {"from", "stub"}}})}}}});
  ASSERT_TRUE(begun.ok) << begun.value.dump();
  EXPECT_EQ(page({})["any"], false) << "not shown before its first download";

  // The first download makes the attempt visible. com.x then counts as installing and is the
  // current application, while com.y stays pending.
  note_item_status(app_, "com.x", "downloading");
  // The phone part of the key is a hash of the lower-cased identifier; without the lowering, the
  // capitals in it would give another hash.
  const std::string key = "2025-03-10|" + platform::sha256_hex(util::ascii_lower(udid));
  const auto listed = page({});
  ASSERT_EQ(listed["transfers"].size(), 1u);
  const Json& s = listed["transfers"][0];
  EXPECT_EQ(s["key"], key);
  EXPECT_EQ(s["state"], "live");
  EXPECT_TRUE(s["finishedAt"].is_null());
  EXPECT_EQ(s["problem"], false);
  EXPECT_EQ(s["current"], "Икс");
  EXPECT_EQ(s["counts"].dump(),
            R"({"all":2,"installed":0,"skipped":0,"failed":0,"cancelled":0,"pending":1,"installing":1,"none":0})");

  auto detail = call("history_transfer", {{"key", key}, {"tzOffset", -180}});
  ASSERT_TRUE(detail.ok) << detail.value.dump();
  EXPECT_EQ(detail.value["attempts"][0]["running"], true);
  // The summary leaves the finish null while the attempt runs, but the attempt itself carries the
  // current time there.
  EXPECT_EQ(detail.value["attempts"][0]["finishedAt"], 1741600000000ull);
  EXPECT_EQ(detail.value["apps"].dump(),
            R"([{"bundleId":"com.x","status":"installing","attempt":0},)"
            R"({"bundleId":"com.y","status":"pending","attempt":0}])");
  EXPECT_EQ(answer("history_calendar", {{"month", "2025-03"}, {"tzOffset", -180}}), R"({"2025-03-10":[1,0]})");
}

}  // namespace
}  // namespace tamrisk::history
