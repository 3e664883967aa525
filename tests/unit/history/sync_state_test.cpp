// History/sync.json and History/numbers.json: reading what is there, the
// per-server entries, and merging the numbers of server answers.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "history/sync_state.hpp"
#include "unit/history/history_fixture.hpp"

namespace tamrisk::history {
namespace {

using test_support::HistoryFixture;
namespace t = tamrisk::test;
namespace fs = std::filesystem;

constexpr std::string_view kA = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kB = "22222222-2222-4222-8222-222222222222";

Uuid id(std::string_view text) { return *parse_uuid(text); }

TEST(SyncState, UnreadableFilesReadAsEmpty) {
  for (const char* text : {"", "{", "[]", R"({"servers":[{"origin":"x","restored":false}]})",
                           R"({"servers":[{"origin":"x","sent":1,"sent":2,"restored":false}]})",
                           R"({"servers":[{"origin":"x","sent":-1,"restored":false}]})",
                           R"({"servers":{}})"})
    EXPECT_TRUE(parse_sync_state(text).servers.empty()) << text;
  // The parser would stop at a NUL: what follows it must still refuse the file.
  const std::string good = R"({"servers":[{"origin":"https://a","sent":7,"restored":true}]})";
  EXPECT_EQ(parse_sync_state(good).servers.size(), 1u);
  EXPECT_TRUE(parse_sync_state(good + std::string("\0{\"x\":1}", 8)).servers.empty());
  const auto s = parse_sync_state(R"({"other":1,"servers":[{"origin":"https://a","sent":7,"restored":true}]})");
  ASSERT_EQ(s.servers.size(), 1u);
  EXPECT_EQ(s.servers[0].sent, 7u);
  EXPECT_TRUE(s.servers[0].restored);
  EXPECT_EQ(s.servers[0].head, "");
  EXPECT_TRUE(parse_sync_state("{}").servers.empty());
}

TEST(SyncState, EntriesPerOriginByteForByteAndSavedCompactly) {
  t::TempFolder dir;
  const auto path = dir.path() / "sync.json";
  SyncState state = read_sync_state(path);
  EXPECT_TRUE(state.servers.empty());
  sync_entry_for(state, "https://a.example").sent = 10;
  sync_entry_for(state, "https://A.example").restored = true;
  sync_entry_for(state, "https://a.example/").head = "h";
  sync_entry_for(state, "https://a.example").sent += 1;
  ASSERT_EQ(state.servers.size(), 3u);
  {
    // Ours alone, whatever the user's file-creation mask.
    t::UmaskOverride open_mask(0);
    ASSERT_TRUE(save_sync_state(path, state));
  }
  EXPECT_EQ(library::test_support::mode_of(path), 0600u);
  EXPECT_EQ(t::read_file(path),
            R"({"servers":[{"origin":"https://a.example","sent":11,"restored":false,"head":""},)"
            R"({"origin":"https://A.example","sent":0,"restored":true,"head":""},)"
            R"({"origin":"https://a.example/","sent":0,"restored":false,"head":"h"}]})");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << "no temporary file";
  const auto again = read_sync_state(path);
  ASSERT_EQ(again.servers.size(), 3u);
  EXPECT_EQ(again.servers[2].head, "h");

  // What an earlier write left at the fixed temporary name is in nobody's way.
  fs::create_directories(dir.path() / "sync.json.tmp" / "x");
  ASSERT_TRUE(save_sync_state(path, state));
  EXPECT_EQ(read_sync_state(path).servers.size(), 3u);

  // A folder where the file should go cannot be saved to.
  const auto blocked = dir.path() / "blocked";
  t::write_file(blocked, "file");
  const auto failed = save_sync_state(blocked / "sync.json", state);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "history");
  EXPECT_EQ(failed.error().message, "Не удалось сохранить состояние отправки истории.");
}

class Numbers : public HistoryFixture {
 protected:
  fs::path numbers_file() const { return history() / "numbers.json"; }
  Json file_json() const { return Json::parse(t::read_file(numbers_file())); }
};

TEST_F(Numbers, AnswersMergeAndRewriteOnlyOnChange) {
  EXPECT_TRUE(load_numbers(app_, *control_).empty());
  save_numbers(app_, *control_, Json::parse(std::string(R"({"numbers":{")") + std::string(kA) + R"(":5}})"));
  EXPECT_EQ(load_numbers(app_, *control_).at(id(kA)), 5u);
  EXPECT_EQ(library::test_support::mode_of(numbers_file()), 0600u);
  EXPECT_EQ(file_json(), Json::parse(std::string(R"({")") + std::string(kA) + R"(":5})"));

  // Skipped members do not stop the others; the upper-case and URN forms are ids.
  Json answer = Json::parse(R"({"numbers":{"not-a-uuid":1,"33333333-3333-4333-8333-333333333333":-1,
                                  "44444444-4444-4444-8444-444444444444":1.5,
                                  "55555555-5555-4555-8555-555555555555":"7",
                                  "66666666-6666-4666-8666-666666666666":null}})");
  answer["numbers"]["urn:uuid:22222222-2222-4222-8222-222222222222"] = 9;
  save_numbers(app_, *control_, answer);
  const auto map = load_numbers(app_, *control_);
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(id(kB)), 9u);
  EXPECT_EQ(t::read_file(numbers_file()), std::string(R"({")") + std::string(kA) + R"(":5,")" + std::string(kB) + R"(":9})");

  // A known run given a new number changes the map, not the file; the next
  // new entry writes both.
  const std::string written = t::read_file(numbers_file());
  save_numbers(app_, *control_, Json::parse(std::string(R"({"numbers":{")") + std::string(kA) + R"(":6}})"));
  EXPECT_EQ(load_numbers(app_, *control_).at(id(kA)), 6u);
  EXPECT_EQ(t::read_file(numbers_file()), written);
  save_numbers(app_, *control_, Json::parse(R"({"numbers":{"77777777-7777-4777-8777-777777777777":1}})"));
  EXPECT_EQ(file_json()[std::string(kA)], 6);

  // What an earlier write left at the fixed temporary name is in nobody's way.
  fs::create_directories(history() / "numbers.json.tmp" / "x");
  save_numbers(app_, *control_, Json::parse(R"({"numbers":{"88888888-8888-4888-8888-888888888888":2}})"));
  EXPECT_EQ(file_json().size(), 4u);

  // Nothing to merge: the file stays as it is.
  t::write_file(numbers_file(), "marker");
  for (const char* a : {R"({"numbers":[]})", R"({"other":1})", R"([1])",
                        R"({"numbers":{"11111111-1111-4111-8111-111111111111":7}})"})
    save_numbers(app_, *control_, Json::parse(a));
  EXPECT_EQ(t::read_file(numbers_file()), "marker");
}

// The file is written after the map's lock is given back: while a write is
// held up, the numbers and the views answer with what was merged, a second
// answer merges at once, and the writes follow in order, the newest last.
TEST_F(Numbers, ViewsDoNotWaitForTheFileToBeWritten) {
  std::atomic<int> writes{0};
  std::promise<void> entered, release;
  auto first_write = entered.get_future();
  const std::shared_future<void> released = release.get_future().share();
  control_->write_numbers = [&](const fs::path& dir, std::string_view text) {
    if (writes.fetch_add(1) == 0) entered.set_value();
    released.wait();
    write_numbers_file(dir, text);
  };
  fs::create_directories(history());
  t::write_file(history() / "runs.jsonl",
                R"({"id":")" + std::string(kA) + R"(","startedAt":1,"finishedAt":2,"outcome":"ok",)"
                R"("device":{"model":"iPhone16,1"},"placeholders":0,"items":[{"bundleId":"com.a","name":"A",)"
                R"("status":"installed"}],"phoneKey":"k1"})" "\n");
  auto answer = [](std::string_view key, int n) {
    return Json::parse(R"({"numbers":{")" + std::string(key) + R"(":)" + std::to_string(n) + "}}");
  };
  auto saved = std::async(std::launch::async, [&] { save_numbers(app_, *control_, answer(kA, 5)); });
  first_write.wait();
  auto page = std::async(std::launch::async, [&] { return call("history_transfers", {{"query", {{"tzOffset", 0}}}}); });
  const bool answered = page.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the view waited for numbers.json";
  auto second = std::async(std::launch::async, [&] { save_numbers(app_, *control_, answer(kB, 6)); });
  if (answered) {
    EXPECT_EQ(page.get().value["transfers"][0]["number"], 5);
    // The second answer is merged while the first write is still held up.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         load_numbers(app_, *control_).count(id(kB)) == 0 && std::chrono::steady_clock::now() < until;)
      std::this_thread::yield();
    EXPECT_EQ(load_numbers(app_, *control_).count(id(kB)), 1u);
    EXPECT_FALSE(fs::exists(numbers_file()));
  }
  release.set_value();
  saved.get();
  second.get();
  EXPECT_EQ(t::read_file(numbers_file()),
            std::string(R"({")") + std::string(kA) + R"(":5,")" + std::string(kB) + R"(":6})");
}

// A file that does not read whole is an empty map and stays as it is, byte for
// byte: loading never renames or rewrites it (a kill then could lose it).
TEST_F(Numbers, FileThatDoesNotReadWholeIsAnEmptyMapLeftAlone) {
  const std::string good = std::string(R"({")") + std::string(kA) + R"(":3)";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"one member not an id", good + R"(,"bad":4})"},
      {"one negative number", good + ",\"" + std::string(kB) + R"(":-2})"},
      {"one number with a fraction", good + ",\"" + std::string(kB) + R"(":2.0})"},
      {"an id twice", good + ",\"" + std::string(kA) + R"(":4})"},
      {"not JSON", "{not json"},
      {"a list", "[]"},
      {"a NUL and a tail", good + "}" + std::string("\0{}", 3)},
  };
  for (const auto& [name, text] : cases) {
    HistoryControl fresh;
    fs::create_directories(history());
    t::write_file(numbers_file(), text);
    EXPECT_TRUE(load_numbers(app_, fresh).empty()) << name;
    EXPECT_EQ(t::read_file(numbers_file()), text) << name;
    EXPECT_FALSE(fs::exists(history() / "numbers.json.bad")) << name;
    EXPECT_EQ(std::distance(fs::directory_iterator(history()), fs::directory_iterator()), 1) << name;
  }
  HistoryControl fresh;
  t::write_file(numbers_file(), good + "}");
  EXPECT_EQ(load_numbers(app_, fresh).at(id(kA)), 3u);
}

// The first rewrite after a file that did not read keeps that file whole
// beside the new one; it is not replaced by the few numbers that came since.
TEST_F(Numbers, ADamagedFileIsSetAsideBeforeTheFirstRewrite) {
  control_->now = [] { return 1234; };
  fs::create_directories(history());
  std::string damaged = "{";
  for (int i = 0; i < 1000; ++i) {
    const std::string n = std::to_string(100000000 + i).substr(1);  // 8 digits
    damaged += "\"" + n + "-1111-4111-8111-111111111111\":" + std::to_string(i) + ",";
  }
  damaged += "\"bad\":1}";
  t::write_file(numbers_file(), damaged);
  EXPECT_TRUE(load_numbers(app_, *control_).empty());

  const fs::path aside = history() / "numbers.json.damaged-1234";
  // Where it cannot be set aside, nothing is written over it.
  fs::create_directories(aside / "x");
  save_numbers(app_, *control_, Json::parse(std::string(R"({"numbers":{")") + std::string(kA) + R"(":5}})"));
  EXPECT_EQ(t::read_file(numbers_file()), damaged);
  fs::remove_all(aside);

  save_numbers(app_, *control_, Json::parse(std::string(R"({"numbers":{")") + std::string(kB) + R"(":6}})"));
  EXPECT_EQ(t::read_file(aside), damaged);
  EXPECT_EQ(file_json(), Json::parse(std::string(R"({")") + std::string(kA) + R"(":5,")" + std::string(kB) + R"(":6})"));
  EXPECT_EQ(library::test_support::mode_of(numbers_file()), 0600u);

  // Once aside, later rewrites replace only the new file.
  control_->now = [] { return 5678; };
  save_numbers(app_, *control_, Json::parse(R"({"numbers":{"77777777-7777-4777-8777-777777777777":1}})"));
  EXPECT_EQ(file_json().size(), 3u);
  EXPECT_EQ(std::distance(fs::directory_iterator(history()), fs::directory_iterator()), 2);

  // No file at all is nothing to set aside.
  HistoryControl fresh;
  fresh.now = [] { return 9; };
  fs::remove(numbers_file());
  EXPECT_TRUE(load_numbers(app_, fresh).empty());
  save_numbers(app_, fresh, Json::parse(std::string(R"({"numbers":{")") + std::string(kA) + R"(":5}})"));
  EXPECT_FALSE(fs::exists(history() / "numbers.json.damaged-9"));
  EXPECT_EQ(file_json().size(), 1u);
}

}  // namespace
}  // namespace tamrisk::history
