#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <unordered_set>
#include <thread>

#include "app/assembly.hpp"
#include "history/journal.hpp"
#include "history/records.hpp"
#include "history_fixture.hpp"
#include "unit/history/sync_fixture.hpp"
#include "install/install.hpp"
#include "util/text.hpp"
#include "update/control.hpp"

namespace tamrisk::history {
namespace {

using test_support::HistoryFixture;
using test_support::mode_of;
namespace fs = std::filesystem;

const std::string kId = "0f8e2a4c-6b1d-4e3f-9a7c-5d2b1e0f3a4c";

// One line as the journal writes it: the keys of every record in their order,
// optional ones left out or written as null by their rule.
const std::string kFullLine =
    R"({"id":"0f8e2a4c-6b1d-4e3f-9a7c-5d2b1e0f3a4c","startedAt":1700000000000,"finishedAt":1700000060000,)"
    R"("outcome":"stopped","device":{"model":"iPhone16,1","name":"Телефон","ios":"17.4"},"placeholders":2,)"
    R"("accounts":["a***@x.ru"],"items":[{"bundleId":"com.a","name":"A","appStoreId":"12","version":"1.0",)"
    R"("status":"failed","reason":null,"account":"a***@x.ru","fromFile":false,"icon":null,"from":"src","size":10,)"
    R"("sha256":"ab","buy":{"mask":"a***@x.ru","fp":"0123"},"use":{"mask":"b***@x.ru"},"errorCode":"user_stopped",)"
    R"("steps":[{"step":"download","at":5,"ok":false,"stopped":true}],"store":true,"storeIn":[],"storefront":"ru",)"
    R"("versionFrom":"phone","latestCode":"x_y","detail":"error"}],"restored":true,"kind":"run","stage":"login",)"
    R"("reasonCode":"login_failed","reason":"Нет","deviceLabel":"iPhone 15","source":{"model":"iPhone12,1",)"
    R"("label":""},"appVersion":"0.14.43","rev":3,"loginTrail":[{"e":"signed_in","at":4}],"phoneKey":"k",)"
    R"("stop":{"code":"user_stopped","detail":"by_user","phase":"downloading","at":6}})";

std::string minimal_line(const std::string& id = kId, std::uint64_t finished = 2, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","startedAt":1,"finishedAt":)" + std::to_string(finished) +
         R"(,"outcome":"ok","device":{"model":"iPhone16,1"},"placeholders":0,"items":[{"bundleId":"com.a",)"
         R"("name":"A","status":"installed")" +
         extra + "}]}";
}

TEST(RunRecord, WritesEveryFieldInItsOrderAndReadsItBack) {
  auto run = parse_run_line(kFullLine);
  ASSERT_TRUE(run);
  EXPECT_EQ(compact(to_json(*run)), kFullLine);
  EXPECT_EQ(run->items[0].store_in, std::vector<std::string>{});
}

TEST(RunRecord, AbsentOptionalsReadAsEmptyAndAreWrittenByTheirRule) {
  // Keys in another order, an unknown key twice, a null store.
  const std::string in = R"({"items":[{"status":"installed","name":"A","bundleId":"com.a","store":null}],)"
                         R"("x":1,"x":2,"placeholders":0,"device":{"model":"M"},"outcome":"ok","finishedAt":2,)"
                         R"("startedAt":1,"id":"{0F8E2A4C-6B1D-4E3F-9A7C-5D2B1E0F3A4C}"})";
  auto run = parse_run_line(in);
  ASSERT_TRUE(run);
  EXPECT_EQ(compact(to_json(*run)),
            R"({"id":"0f8e2a4c-6b1d-4e3f-9a7c-5d2b1e0f3a4c","startedAt":1,"finishedAt":2,"outcome":"ok",)"
            R"("device":{"model":"M","name":"","ios":""},"placeholders":0,"accounts":[],"items":[{"bundleId":)"
            R"("com.a","name":"A","appStoreId":null,"version":"","status":"installed","reason":null,)"
            R"("account":null,"fromFile":false,"icon":null}]})");
}

TEST(RunRecord, RefusesMalformedLinesWhole) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"id not a uuid", minimal_line("0f8e2a4c-6b1d-4e3f-9a7c-5d2b1e0f3a4")},
      {"placeholders above 32 bits", R"({"id":")" + kId +
                                         R"(","startedAt":1,"finishedAt":2,"outcome":"ok","device":{"model":"M"},)"
                                         R"("placeholders":4294967296,"items":[]})"},
      {"negative time", R"({"id":")" + kId +
                            R"(","startedAt":-1,"finishedAt":2,"outcome":"ok","device":{"model":"M"},)"
                            R"("placeholders":0,"items":[]})"},
      {"time with a fraction", R"({"id":")" + kId +
                                   R"(","startedAt":1.0,"finishedAt":2,"outcome":"ok","device":{"model":"M"},)"
                                   R"("placeholders":0,"items":[]})"},
      {"missing items", R"({"id":")" + kId +
                            R"(","startedAt":1,"finishedAt":2,"outcome":"ok","device":{"model":"M"},"placeholders":0})"},
      {"device without model", R"({"id":")" + kId +
                                   R"(","startedAt":1,"finishedAt":2,"outcome":"ok","device":{},)"
                                   R"("placeholders":0,"items":[]})"},
      {"status twice in one item", minimal_line(kId, 2, R"(,"status":"failed")")},
      {"status three times", minimal_line(kId, 2, R"(,"status":"failed","status":"skipped")")},
      {"null version", minimal_line(kId, 2, R"(,"version":null)")},
      {"a step without ok", minimal_line(kId, 2, R"(,"steps":[{"step":"file","at":1}])")},
      {"text after the object", minimal_line() + " x"},
      {"two objects", minimal_line() + minimal_line()},
      {"a NUL and more after the object", minimal_line() + std::string("\0 x", 3)},
      {"a NUL alone after the object", minimal_line() + std::string(1, '\0')},
  };
  for (const auto& [name, line] : cases) EXPECT_FALSE(parse_run_line(line)) << name;
}

// Objects with many members are read through a key index; repeats are found
// there as well, and unknown members may repeat as often as they like.
TEST(RunRecord, ManyMembersKeepTheRepeatRules) {
  std::string extra;
  for (int i = 0; i < 100; ++i) extra += ",\"x" + std::to_string(i) + "\":" + std::to_string(i);
  const std::string unknown_thrice = R"(,"u":1,"u":{"a":[1]},"u":{"b":2})";
  EXPECT_TRUE(parse_run_line(minimal_line(kId, 2, extra + unknown_thrice)));
  EXPECT_FALSE(parse_run_line(minimal_line(kId, 2, extra + R"(,"name":"B")")));
  EXPECT_FALSE(parse_run_line(minimal_line(kId, 2, extra + R"(,"name":"B","name":"C")")));
}

// A key the records do not list is skipped whatever it holds: numbers beyond
// 64 bits or beyond a double's range, nesting far deeper than any record, in
// the run, an item, the device or a step. The same values under listed keys,
// and unsound JSON under unlisted ones, leave the line unreadable.
TEST(RunRecord, UnlistedKeysAreSkippedWhateverTheyHold) {
  auto nested = [](int depth, const std::string& inner) {
    return std::string(depth, '[') + inner + std::string(depth, ']');
  };
  auto deep_objects = [](int depth) {
    std::string out;
    for (int i = 0; i < depth; ++i) out += R"({"k\u00e9\ud83d\ude00":)";
    return out + "[1e400,\"x\",true,null,-0.5e-999]" + std::string(depth, '}');
  };
  const std::vector<std::string> odd = {"18446744073709551616", "-9223372036854775809", "1e400", "-1.5E+400",
                                        "123456789012345678901234567890", "0.1e309", nested(100, "1"),
                                        nested(70, R"({"a":[1,2,{"b":"c"}]})"), deep_objects(80),
                                        "[" + nested(200, "") + "," + nested(3, "1e400") + "]"};
  const history::Run plain = *parse_run_line(minimal_line());
  auto with_step = [](const std::string& extra) {
    return minimal_line(kId, 2, R"(,"steps":[{"step":"file","at":1,"ok":true,"x":)" + extra + "}]");
  };
  for (const auto& value : odd) {
    const std::vector<std::pair<const char*, std::string>> lines = {
        {"run", R"({"x":)" + value + "," + minimal_line().substr(1)},
        {"item", minimal_line(kId, 2, R"(,"x":)" + value)},
        {"device", util::replace_all(minimal_line(), R"({"model":"iPhone16,1"})",
                                     R"({"model":"iPhone16,1","x":)" + value + "}")},
        {"step", with_step(value)},
    };
    for (const auto& [where, line] : lines) {
      const auto run = parse_run_line(line);
      ASSERT_TRUE(run) << where << ": " << value;
      history::Run expected = plain;
      if (std::string(where) == "step") expected.items[0].steps = {{"file", 1, true, false}};
      EXPECT_EQ(*run, expected) << where << ": " << value;
    }
  }
  const std::vector<std::pair<const char*, std::string>> unreadable = {
      {"a time beyond 64 bits", util::replace_all(minimal_line(), R"("startedAt":1)", R"("startedAt":18446744073709551616)")},
      {"a size beyond a double", minimal_line(kId, 2, R"(,"size":1e400)")},
      {"a negative size beyond 64 bits", minimal_line(kId, 2, R"(,"size":-18446744073709551616)")},
      {"a stop time beyond a double", minimal_line().substr(0, minimal_line().size() - 1) + R"(,"stop":{"code":"crashed","at":1e400}})"},
      {"deep nesting under a listed key", util::replace_all(minimal_line(), R"("placeholders":0)", R"("placeholders":0,"accounts":)" + nested(100, "\"a\""))},
      {"a number without its digits", minimal_line(kId, 2, R"(,"x":[)" + nested(90, "1e") + "]")},
      {"a leading zero", minimal_line(kId, 2, R"(,"x":01e400)")},
      {"a missing comma deep down", minimal_line(kId, 2, R"(,"x":)" + nested(90, "1 2"))},
      {"a bad escape deep down", minimal_line(kId, 2, R"(,"x":)" + nested(90, R"("\x")"))},
      {"a lone surrogate deep down", minimal_line(kId, 2, R"(,"x":)" + nested(90, R"("\udc00")"))},
      {"a control character deep down", minimal_line(kId, 2, R"(,"x":)" + nested(90, "\"\t\""))},
      {"brackets that do not match", minimal_line(kId, 2, R"(,"x":)" + std::string(90, '[') + std::string(90, '}'))},
      {"a big number glued to a word", minimal_line(kId, 2, R"(,"x":1e400true)")},
      {"a repeated listed key beside a big number", minimal_line(kId, 2, R"(,"x":1e400,"name":"B")")},
  };
  for (const auto& [name, line] : unreadable) EXPECT_FALSE(parse_run_line(line)) << name;

  // The file index reads them alike.
  std::string bytes;
  for (std::size_t i = 0; i < odd.size(); ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "%08x-6b1d-4e3f-9a7c-5d2b1e0f3a4c", static_cast<unsigned>(i));
    bytes += minimal_line(id, 2, R"(,"x":)" + odd[i]) + "\n";
  }
  for (const auto& [name, line] : unreadable) bytes += line + "\n";
  test::TempFolder dir;
  test::write_file(dir.path() / "runs.jsonl", bytes);
  const auto journal = read_runs(dir.path() / "runs.jsonl");
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->runs.size(), odd.size());
  EXPECT_EQ(journal->unreadable, unreadable.size());
}

TEST(RunRecord, ReadsEveryStandardUuidForm) {
  for (const char* form : {"0f8e2a4c-6b1d-4e3f-9a7c-5d2b1e0f3a4c", "0F8E2A4C6B1D4E3F9A7C5D2B1E0F3A4C",
                           "{0f8e2a4c-6b1d-4e3f-9a7c-5d2b1e0f3a4c}", "URN:UUID:0f8e2a4c-6b1d-4e3f-9a7c-5d2b1e0f3a4c"}) {
    auto id = parse_uuid(form);
    ASSERT_TRUE(id) << form;
    EXPECT_EQ(uuid_text(*id), kId);
  }
  for (const char* bad : {"0f8e2a4c-6b1d-4e3f-9a7c-5d2b1e0f3a4", "0f8e2a4c+6b1d-4e3f-9a7c-5d2b1e0f3a4c",
                          "0f8e2a4c-6b1d-4e3f-9a7c-5d2b1e0f3a4g", "(0f8e2a4c-6b1d-4e3f-9a7c-5d2b1e0f3a4c)"})
    EXPECT_FALSE(parse_uuid(bad)) << bad;
}

TEST(JournalLoad, CountsUnreadableLinesAndKeepsTheFirstOfAnId) {
  const std::string id2 = "1f8e2a4c-6b1d-4e3f-9a7c-5d2b1e0f3a4c";
  const std::string id3 = "2f8e2a4c-6b1d-4e3f-9a7c-5d2b1e0f3a4c";
  const std::string bytes = minimal_line(kId, 5) + "\r\n" +                            // CR before LF is fine
                            "  \t\r\n\n" +                                             // blank: not counted
                            "{}\n" + "not json\n" +                                    // two unreadable
                            minimal_line(id2, 9) + "\n" + minimal_line(id3, 5) + "\n" +  // same time: id3 first
                            minimal_line(kId, 99) + "\n" +                             // a later duplicate: dropped
                            minimal_line(kId, 2, R"(,"status":"pending")") + "\n" +    // invalid: counted
                            R"({"id":")";                                              // fragment: counted
  const Journal j = parse_runs(bytes);
  EXPECT_EQ(j.unreadable, 4u);
  ASSERT_EQ(j.runs.size(), 3u);
  EXPECT_EQ(uuid_text(j.runs[0].id), id2);
  EXPECT_EQ(uuid_text(j.runs[1].id), id3);
  EXPECT_EQ(uuid_text(j.runs[2].id), kId);
  EXPECT_EQ(j.runs[2].finished_at, 5u);
}

// Ids from elsewhere may differ only in their last bytes; they must still
// spread, or loading such a journal would take quadratic time.
TEST(JournalLoad, IdsThatDifferOnlyAtTheEndSpread) {
  std::unordered_set<std::size_t> hashes;
  for (int n = 0; n < 4096; ++n) {
    Uuid id{};
    id[14] = static_cast<std::uint8_t>(n >> 8);
    id[15] = static_cast<std::uint8_t>(n);
    hashes.insert(UuidHash{}(id));
  }
  EXPECT_EQ(hashes.size(), 4096u);
}

TEST(JournalValidate, RunAndItemRules) {
  auto base = *parse_run_line(minimal_line());
  struct Case {
    const char* name;
    std::function<void(history::Run&)> change;
    const char* message;  // null: valid
  };
  const char* run_error = "Некорректная запись истории.";
  const char* item_error = "Некорректное приложение в записи истории.";
  const std::vector<Case> cases = {
      {"as it is", [](history::Run&) {}, nullptr},
      {"no items", [](history::Run& r) { r.items.clear(); }, run_error},
      {"501 items", [](history::Run& r) { r.items.resize(501, r.items[0]); }, run_error},
      {"finished before started", [](history::Run& r) { r.started_at = 3; }, run_error},
      {"model of 40", [](history::Run& r) { r.device.model = std::string(38, 'a') + ",1"; }, nullptr},
      {"model of 41", [](history::Run& r) { r.device.model = std::string(41, 'a'); }, run_error},
      {"model with a space", [](history::Run& r) { r.device.model = "iPhone 16"; }, run_error},
      {"unknown stop code", [](history::Run& r) { r.stop = Stop{"stopped", {}, {}, {}}; }, run_error},
      {"bad stop detail", [](history::Run& r) { r.stop = Stop{"crashed", "A", {}, {}}; }, run_error},
      {"item installing", [](history::Run& r) { r.items[0].status = "installing"; }, item_error},
      {"app store id 0123", [](history::Run& r) { r.items[0].app_store_id = "0123"; }, item_error},
      {"icon of 63", [](history::Run& r) { r.items[0].icon = std::string(63, 'a'); }, item_error},
      {"blank name", [](history::Run& r) { r.items[0].name = " \u00a0"; }, item_error},
      {"bad outcome and bad item", [](history::Run& r) { r.outcome = "done"; r.items[0].status = "x"; }, run_error},
  };
  for (const auto& c : cases) {
    history::Run r = base;
    c.change(r);
    auto v = validate_run(r);
    if (c.message == nullptr) {
      EXPECT_TRUE(v) << c.name;
    } else {
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error(), app::CommandError("history", c.message)) << c.name;
    }
  }
}

class JournalFile : public HistoryFixture {};

TEST_F(JournalFile, FirstRecordCreatesAPrivateFileAndADuplicateWritesNothing) {
  auto run = *parse_run_line(minimal_line());
  ASSERT_TRUE(control_->record_run(app_, run));
  EXPECT_EQ(mode_of(journal_file()), 0600u);
  EXPECT_EQ(mode_of(history()), 0700u);
  EXPECT_EQ(test::read_file(journal_file()), compact(to_json(run)) + "\n");
  run.finished_at = 77;
  ASSERT_TRUE(control_->record_run(app_, run));
  EXPECT_EQ(test::lines(test::read_file(journal_file())).size(), 1u);
  EXPECT_EQ(control_->journal->runs.size(), 1u);
}

// The file is indexed in slices side by side and its runs read back on demand:
// the same journal as reading every line in order, whatever the slicing.
TEST_F(JournalFile, IndexedLoadMatchesTheLineByLineRead) {
  std::string bytes;
  for (int i = 0; i < 6000; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "%08x-6b1d-4e3f-9a7c-5d2b1e0f3a4c", i % 5000);  // the last 1000 repeat
    bytes += minimal_line(id, static_cast<std::uint64_t>(i % 97) + 1,
                          R"(,"version":")" + std::string(static_cast<std::size_t>(i % 1000), 'v') + "\"") + "\n";
    if (i % 777 == 0) bytes += "{\"torn\n";
    if (i % 500 == 0) bytes += "  \n";
  }
  bytes += minimal_line(kId, 1000);  // last line without its line feed
  ASSERT_GT(bytes.size(), std::size_t(3) << 20);
  fs::create_directories(history());
  test::write_file(journal_file(), bytes);

  const Journal expected = parse_runs(bytes);
  const auto got = read_runs(journal_file());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->unreadable, expected.unreadable);
  ASSERT_EQ(got->runs.size(), expected.runs.size());
  for (std::size_t i = 0; i < got->runs.size(); ++i) ASSERT_EQ(got->runs[i].id, expected.runs[i].id) << i;
  EXPECT_EQ(got->all(), expected.all());

  // The lines are read from the file the journal was loaded from, also once
  // another file has taken its name.
  test::write_file(history() / "other.jsonl", minimal_line());
  fs::rename(history() / "other.jsonl", journal_file());
  EXPECT_EQ(got->load(got->runs[0]), expected.all()[0]);
}

TEST_F(JournalFile, AnUnterminatedLineStaysALineOfItsOwn) {
  fs::create_directories(history());
  test::write_file(journal_file(), minimal_line() + "\n" + R"({"id":"abc)");
  auto run = *parse_run_line(minimal_line("1f8e2a4c-6b1d-4e3f-9a7c-5d2b1e0f3a4c"));
  ASSERT_TRUE(append_run(journal_file(), {run}));
  auto j = read_runs(journal_file());
  ASSERT_TRUE(j);
  EXPECT_EQ(j->runs.size(), 2u);
  EXPECT_EQ(j->unreadable, 1u);
}

TEST_F(JournalFile, UnreadableJournalFailsTheRecordAndAFileInPlaceOfTheFolderToo) {
  fs::create_directories(journal_file());  // a folder where the file should be
  auto run = *parse_run_line(minimal_line());
  auto r = control_->record_run(app_, run);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Не удалось прочитать историю.");
  EXPECT_FALSE(control_->journal);
  fs::remove(journal_file());
  EXPECT_TRUE(control_->record_run(app_, run));

  test::TempFolder other;
  test::write_file(other / "History", "file");
  test_support::DataFolderApp blocked(other.path());
  auto no_dir = history_dir(blocked);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().message, "Не удалось создать папку истории.");
}

// A writer killed mid-append leaves at most one fragment at the end; every
// complete line still reads, and the next append keeps the fragment apart.
TEST_F(JournalFile, KillDuringAppendLosesOnlyTheLastLine) {
  fs::create_directories(history());
  auto run = *parse_run_line(minimal_line());
  run.items.resize(400, run.items[0]);  // long lines make a torn one likely
  for (std::size_t i = 0; i < run.items.size(); ++i) run.items[i].bundle_id = "com.app" + std::to_string(i);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (std::uint8_t n = 0;; ++n) {
      history::Run r = run;
      r.id[15] = n;
      r.id[14] = static_cast<std::uint8_t>(n / 256);
      (void)append_run(journal_file(), {r});
    }
  }
  // Killed once a few lines stand, whatever the machine's pace; it is then
  // most likely in the middle of the next.
  const bool wrote = test::eventually(
      [&] {
        std::error_code ec;
        if (!fs::exists(journal_file(), ec)) return false;
        const std::string so_far = test::read_file(journal_file());
        return std::count(so_far.begin(), so_far.end(), '\n') >= 3;
      },
      std::chrono::seconds(60));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(wrote) << "the writer wrote no lines";

  const std::string bytes = test::read_file(journal_file());
  const auto complete = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  const bool torn = !bytes.empty() && bytes.back() != '\n';
  const Journal j = parse_runs(bytes);
  EXPECT_GT(complete, 0u);
  EXPECT_EQ(j.unreadable, torn ? 1u : 0u);
  history::Run next = run;
  next.id = *parse_uuid("ffffffff-6b1d-4e3f-9a7c-5d2b1e0f3a4c");
  ASSERT_TRUE(append_run(journal_file(), {next}));
  const Journal after = *read_runs(journal_file());
  EXPECT_EQ(after.unreadable, j.unreadable);
  EXPECT_EQ(after.ids.count(next.id), 1u);
}

// Every other reader of JSON takes a line that begins with a byte-order
// mark; so does the journal, in memory and from its file.
TEST_F(JournalFile, ALineAfterAByteOrderMarkReads) {
  const std::string id2 = "1f8e2a4c-6b1d-4e3f-9a7c-5d2b1e0f3a4c";
  const std::string bytes = "\xEF\xBB\xBF" + minimal_line(kId, 5) + "\n" + minimal_line(id2, 6) + "\n" +
                            "\xEF\xBB\xBF\n" + " \xEF\xBB\xBF" + minimal_line(id2) + "\n";
  const Journal in_memory = parse_runs(bytes);
  fs::create_directories(history());
  test::write_file(journal_file(), bytes);
  const auto from_file = read_runs(journal_file());
  ASSERT_TRUE(from_file);
  for (const Journal* j : {&in_memory, &*from_file}) {
    ASSERT_EQ(j->runs.size(), 2u);
    EXPECT_EQ(uuid_text(j->runs[1].id), kId);
    // A mark alone, or one after a space, is no run.
    EXPECT_EQ(j->unreadable, 2u);
    EXPECT_EQ(j->all()[1], *parse_run_line(minimal_line(kId, 5)));
  }
}

// A line longer than any run can be is unreadable, whether the file is read
// in slices or the bytes line by line, and is never held whole; lines around
// it and long lines within the bound read as before.
TEST_F(JournalFile, LinesBeyondTheBoundAreUnreadable) {
  auto padded = [](const std::string& id, std::size_t size) {
    std::string line = minimal_line(id, 5, R"(,"pad":")");
    line += std::string(size - line.size() - 3, 'p') + "\"}]}";
    return line;
  };
  const std::string id2 = "1f8e2a4c-6b1d-4e3f-9a7c-5d2b1e0f3a4c";
  const std::string id3 = "2f8e2a4c-6b1d-4e3f-9a7c-5d2b1e0f3a4c";
  const std::string within = padded(id2, std::size_t(3) << 20);
  const std::string beyond = padded(id3, kMaxRunLine + 1);
  ASSERT_TRUE(parse_run_line(within));
  EXPECT_FALSE(parse_run_line(beyond));
  const std::string bytes = minimal_line() + "\n" + beyond + "\n" + within + "\n" + beyond;
  fs::create_directories(history());
  test::write_file(journal_file(), bytes);
  const Journal expected = parse_runs(bytes);
  EXPECT_EQ(expected.runs.size(), 2u);
  EXPECT_EQ(expected.unreadable, 2u);
  for (const ReadLayout& layout : {ReadLayout{}, ReadLayout{.slice_from = 4096, .block = 4096}}) {
    const auto got = read_runs(journal_file(), layout);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->unreadable, 2u);
    ASSERT_EQ(got->runs.size(), 2u);
    EXPECT_EQ(got->all(), expected.all());
  }
}

// A file changed just before it was read may change again within the grain
// of its times: then every byte read is checked, and a change in the middle
// of the file, beyond its first and last bytes, is caught all the same.
TEST_F(JournalFile, AChangeTheFileTimesCannotShowIsCaughtByItsBytes) {
  std::string bytes;
  for (int i = 0; i < 2000; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "%08x-6b1d-4e3f-9a7c-5d2b1e0f3a4c", i);
    bytes += minimal_line(id, 5, R"(,"version":"1.0.0")") + "\n";
  }
  ASSERT_GT(bytes.size(), std::size_t(256) << 10);
  fs::create_directories(history());
  test::write_file(journal_file(), bytes);
  // Its times ahead of the clock: too close to tell anything.
  const timespec ahead[2] = {{::time(nullptr) + 3600, 0}, {::time(nullptr) + 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, journal_file().c_str(), ahead, 0), 0);
  auto j = read_runs(journal_file());
  ASSERT_TRUE(j);
  EXPECT_TRUE(journal_current(*j, journal_file()));

  const std::size_t middle = bytes.find("1.0.0", bytes.size() / 2);
  bytes.replace(middle, 5, "2.0.0");
  test::write_file(journal_file(), bytes);
  // As if written within the same tick: the file's times are the ones read.
  struct stat st {};
  ASSERT_EQ(::stat(journal_file().c_str(), &st), 0);
  j->stamp.mtime_ns = st.st_mtim.tv_sec * 1'000'000'000ll + st.st_mtim.tv_nsec;
  j->stamp.ctime_ns = st.st_ctim.tv_sec * 1'000'000'000ll + st.st_ctim.tv_nsec;
  EXPECT_FALSE(journal_current(*j, journal_file()));
}

// A FIFO in the journal's place neither holds a view or a recording up (they
// hold the journal's lock) nor the synchronisation: it is no journal.
class JournalFifo : public test_support::SyncFixture {
 protected:
  void SetUp() override {
    fs::create_directories(history());
    ASSERT_EQ(::mkfifo(journal_file().c_str(), 0600), 0);
  }
  // What `call` answers, failing the test when it waits for a writer.
  template <class F>
  auto without_waiting(const char* what, F&& call) {
    auto answer = std::async(std::launch::async, std::forward<F>(call));
    if (answer.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // Let the stuck open go before failing.
      const int w = ::open(journal_file().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
      ADD_FAILURE() << what << " waits for a writer of runs.jsonl";
    }
    return answer.get();
  }
};

TEST_F(JournalFifo, IsRefusedAsAnUnreadableJournal) {
  const Json read_error = {{"code", "history"}, {"message", "Не удалось прочитать историю."}};
  const auto page = without_waiting("the list", [&] { return call("history_transfers", {{"query", {{"tzOffset", 0}}}}); });
  EXPECT_FALSE(page.ok);
  EXPECT_EQ(page.value, read_error);
  const auto recorded = without_waiting("the recording", [&] {
    return control_->record_run(app_, *parse_run_line(minimal_line()));
  });
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().message, "Не удалось прочитать историю.");
  const auto appended =
      without_waiting("an append", [&] { return append_run(journal_file(), {*parse_run_line(minimal_line())}); });
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().message, "Не удалось сохранить историю.");
  control_->recovery_done = true;
  (void)without_waiting("the synchronisation", [&] { return pass(); });
  EXPECT_TRUE(to("/history/runs").empty());
  struct stat st {};
  ASSERT_EQ(::stat(journal_file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "left in its place";
}

}  // namespace
}  // namespace tamrisk::history

namespace tamrisk::history {
namespace {

TEST(HistoryState, IsRegisteredBetweenInstallationAndUpdate) {
  shell::States states;
  app::register_states(states);
  const auto order = states.order();
  auto at = std::find(order.begin(), order.end(), std::type_index(typeid(HistoryControl)));
  ASSERT_NE(at, order.end());
  ASSERT_NE(at + 1, order.end());
  EXPECT_EQ(*(at - 1), std::type_index(typeid(install::InstallControl)));
  EXPECT_EQ(*(at + 1), std::type_index(typeid(app_update::UpdateControl)));
}

}  // namespace
}  // namespace tamrisk::history
