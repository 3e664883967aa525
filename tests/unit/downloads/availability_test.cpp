// App Store availability against a loopback stand-in of the lookup service,
// reached through the real curl with the test authority. Time runs on a fake
// clock: the spacing between lookups is observed, never waited for.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "build_settings.hpp"
#include "downloads/availability.hpp"
#include "support/https_stand_in.hpp"
#include "support/test_support.hpp"
#include "unit/library/library_fixture.hpp"

namespace tamrisk::store {
namespace {

using namespace std::chrono_literals;
using library::test_support::DataFolderApp;

// A fixed start makes record ages exact: a record stamped `kUnixStart - 60` is 60 seconds old
// until the fake clock moves.
constexpr std::uint64_t kUnixStart = 1'800'000'000;

// Time stands still until something sleeps: `sleep_for` returns at once and moves both clocks
// forward by the requested span. The test's threads and the server's handler use it together, so
// the offset is atomic and the list of sleeps has a lock.
class FakeClock final : public StoreClock {
 public:
  Instant monotonic_now() override { return base_ + std::chrono::nanoseconds(offset_.load()); }
  void sleep_for(std::chrono::nanoseconds d) override {
    offset_ += d.count();
    std::lock_guard lock(mutex_);
    sleeps_.push_back(d);
  }
  std::uint64_t unix_now() override {
    // Whole seconds only: after one sleep of 6.1 s this clock has moved by 6.
    return kUnixStart + static_cast<std::uint64_t>(offset_.load() / 1'000'000'000);
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::chrono::nanoseconds> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  Instant base() const { return base_; }

 private:
  // The real clock is read once, as a starting point; the tests use differences from it.
  const Instant base_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_{0};
  std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

// What the stand-in was asked.
struct Lookup {
  std::string ids;
  std::string country;
  std::chrono::nanoseconds at;  // on the fake clock, from its start
};

// {"resultCount": n, "results": [...]} listing `ids` as software.
std::string listing(const std::vector<std::string>& ids) {
  // `stoull` makes `trackId` a JSON number, so the IDs passed in must be digits that fit 64 bits;
  // anything else throws.
  Json results = Json::array();
  for (const auto& id : ids)
    results.push_back({{"wrapperType", "software"}, {"trackId", std::stoull(id)}, {"trackName", "App " + id}});
  return Json{{"resultCount", ids.size()}, {"results", results}}.dump();
}

// Counts up from `first`: 41 IDs run from "1000" to "1040".
std::vector<std::string> numbered_ids(std::size_t n, std::uint64_t first = 1000) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back(std::to_string(first + i));
  return ids;
}

// Joins a local HTTPS server, the fake clock and a temporary data folder. A test sets the server's
// answer with `answer`, may prepare the cache file with `write_cache`, then calls `ask` and looks
// at the result, at `lookups` and at the file. The handler runs on the server's own threads, so
// what it shares with the test is guarded by `mutex_`.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    stand_in_.server().Get("/lookup", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::unique_lock lock(mutex_);
        // Recorded before the wait below, so a test can see that a lookup has arrived while its
        // answer is still held back.
        lookups_.push_back({req.get_param_value("id"), req.get_param_value("country"), clock_->monotonic_now() - clock_->base()});
        cv_.notify_all();
        cv_.wait(lock, [&] { return !hold_; });
      }
      // The test sets the answer from its own thread; only the lock orders that
      // write before this read (the request itself travels through a socket).
      const auto answer = [this] {
        std::lock_guard lock(mutex_);
        // The function is copied under the lock and called outside it, so a running answer does
        // not block the test's thread.
        return answer_;
      }();
      if (answer) {
        const auto [status, body] = answer(req.get_param_value("id"));
        res.status = status;
        res.set_content(body, "application/json");
      } else {
        // Without an answer set, the reply is well formed and empty, which turns the IDs asked for
        // into "notFound".
        res.set_content(R"({"resultCount":0,"results":[]})", "application/json");
      }
    });
    stand_in_.start();
    // The settings are filled in here because `state()` builds the control from them on first use.
    settings_.origin = stand_in_.url("");
    settings_.ca_file = test::TestCertificates::shared().ca_cert;
  }

  // One control per test, made on first use. Repeated calls of `ask` therefore share the records
  // in memory and the spacing between lookups. The check is not synchronised, so a test with
  // several threads must call this once before starting them.
  StoreControl& state() {
    if (!state_) state_ = std::make_unique<StoreControl>(settings_, clock_);
    return *state_;
  }

  // The country defaults to "ru" and lookups are allowed; passing true as the last argument limits
  // the call to cached records.
  Answer ask(const std::vector<std::string>& ids, std::optional<std::string> country = "ru", bool cached_only = false) {
    return store_availability(state(), app_, ids, country, cached_only);
  }

  void answer(std::function<std::pair<int, std::string>(const std::string& ids)> fn) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(fn);
  }

  std::vector<Lookup> lookups() {
    std::lock_guard lock(mutex_);
    return lookups_;
  }

  fs::path cache_file() const { return root_ / "Library" / "store-availability.json"; }

  // Has to run before the first `ask` of a test to have an effect, as the file is read once per
  // control.
  void write_cache(const Records& records) {
    fs::create_directories(cache_file().parent_path());
    test::write_file(cache_file(), encode_cache_file(records));
  }

  // Turns records into texts such as "9=available", so that order, duplicates and status are
  // compared in one step.
  static std::vector<std::string> statuses(const std::vector<StoreAvailability>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.app_store_id + "=" + r.status);
    return out;
  }

  test::TempFolder root_;
  // Built from `root_`, so it must stay declared after it: members are initialised in order of
  // declaration.
  DataFolderApp app_{root_.path()};
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  LookupSettings settings_;
  std::unique_ptr<StoreControl> state_;
  std::function<std::pair<int, std::string>(const std::string& ids)> answer_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // While true, the handler keeps lookups waiting. Clear it under `mutex_` and then notify `cv_`,
  // or a waiting handler may miss the change.
  bool hold_ = false;
  std::vector<Lookup> lookups_;
  // Last, so that it is stopped, and its threads joined, before what its handler uses goes.
  test::HttpsStandIn stand_in_;
};

TEST_F(StoreTest, AnswersInIdsOrderFromTheCacheAndOneLookup) {
  // Keys are the country, a colon and the ID. Both records are ten seconds old and so still fresh.
  write_cache({{"us:7", StoreAvailability::make("7", "us", "available", kUnixStart - 10)},
               {"ru:8", StoreAvailability::make("8", "ru", "available", kUnixStart - 10)}});
  answer([](const std::string&) { return std::pair{200, listing({"9"})}; });

  const auto r = ask({"9", "7", "8", "9"}, "US");
  ASSERT_TRUE(r.ok()) << r.error();
  // 9 and 7 are available, one from the lookup and one from the cache; 8 was asked for but not
  // listed, hence "notFound". The repeated 9 is answered twice.
  EXPECT_EQ(statuses(*r), (std::vector<std::string>{"9=available", "7=available", "8=notFound", "9=available"}));
  for (const auto& rec : *r) EXPECT_EQ(rec.country, "us");
  EXPECT_EQ(r->at(1).checked_at, kUnixStart - 10) << "the cached record is answered as stored";
  EXPECT_EQ(r->at(0).checked_at, kUnixStart);

  // The duplicate and the cached ID were not asked for; "ru:8" is another storefront.
  const auto asked = lookups();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].ids, "9,8");
  EXPECT_EQ(asked[0].country, "us");

  const auto file = parse_cache_file(test::read_file(cache_file()));
  ASSERT_TRUE(file);
  // The two records that were there before, plus "us:9" and "us:8" from the lookup.
  EXPECT_EQ(file->size(), 4u);
  EXPECT_EQ(file->at("us:8").status, "notFound");
  EXPECT_EQ(test::read_file(cache_file()).substr(0, 16), "{\n  \"ru:8\": {\n  ") << "pretty-printed, two spaces";
  // The temporary file used while saving must not remain beside the finished one.
  EXPECT_FALSE(fs::exists(root_ / "Library" / "store-availability.json.tmp"));
}

TEST_F(StoreTest, TheCacheAloneMakesItsFolderPrivateAsTheLibraryDoes) {
  answer([](const std::string&) { return std::pair{200, listing({"9"})}; });
  ASSERT_TRUE(ask({"9"}).ok());
  ASSERT_TRUE(fs::exists(cache_file()));
  // The mask takes the nine permission bits together with the set-id and sticky bits, so the
  // folder must have exactly mode 0700.
  EXPECT_EQ(fs::status(cache_file().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(StoreTest, CachedRecordsOfAnotherKeyOrAnUnknownStatusAreDropped) {
  const auto at = kUnixStart - 10;
  // The first two records disagree with their keys, in the ID and in the country. The next three
  // have a status that is not one of the known words; "Available" shows that case matters. Asking
  // for "2" as well proves that the first record is not served under the ID it carries inside.
  write_cache({{"ru:1", StoreAvailability::make("2", "ru", "available", at)},
               {"ru:3", StoreAvailability::make("3", "us", "available", at)},
               {"ru:4", StoreAvailability::make("4", "ru", "<script>", at)},
               {"ru:5", StoreAvailability::make("5", "ru", "", at)},
               {"ru:6", StoreAvailability::make("6", "ru", "Available", at)},
               {"ru:7", StoreAvailability::make("7", "ru", "notFound", at)}});
  // Cached-only, so a dropped record simply goes missing from the answer and is not replaced by a
  // lookup.
  const auto r = ask({"1", "2", "3", "4", "5", "6", "7"}, "ru", true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(statuses(*r), (std::vector<std::string>{"7=notFound"}));
  EXPECT_TRUE(lookups().empty());
}

struct RequestCase {
  const char* name;
  std::optional<std::string> country;
  std::vector<std::string> ids;
  bool accepted;
  friend void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }
};

// The base is already a fixture, so the parameter comes in through `WithParamInterface`;
// `TestWithParam` would bring a second `Test` base.
class StoreRequest : public StoreTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(StoreRequest, IsCheckedBeforeAnythingElse) {
  const auto& c = GetParam();
  // The cache is empty and lookups are off, so an accepted request yields an empty success. That
  // keeps the table about the request check alone.
  const auto r = ask(c.ids, c.country, true);
  if (c.accepted) {
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->empty());
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Некорректный регион или App Store ID.");
  }
  EXPECT_TRUE(lookups().empty());
}

// 18446744073709551615 is the largest 64-bit number, and one more is refused although it also has
// twenty digits. A thousand IDs are allowed, a thousand and one are not. An absent country falls
// back to "ru", but an empty one is an error.
INSTANTIATE_TEST_SUITE_P(
    Table, StoreRequest,
    ::testing::Values(RequestCase{"absent_country_is_ru", std::nullopt, {"1"}, true},
                      RequestCase{"upper_case_country", "US", {"1"}, true},
                      RequestCase{"empty_ids", "ru", {}, true},
                      RequestCase{"largest_id", "ru", {"18446744073709551615"}, true},
                      RequestCase{"thousand_ids", "ru", numbered_ids(1000), true},
                      RequestCase{"empty_country", "", {"1"}, false},
                      RequestCase{"untrimmed_country", " ru", {"1"}, false},
                      RequestCase{"other_country", "de", {"1"}, false},
                      RequestCase{"zero", "ru", {"0"}, false},
                      RequestCase{"leading_zero", "ru", {"0123"}, false},
                      RequestCase{"letter", "ru", {"12a"}, false},
                      RequestCase{"empty_id", "ru", {""}, false},
                      RequestCase{"twenty_one_digits", "ru", {"123456789012345678901"}, false},
                      RequestCase{"beyond_64_bits", "ru", {"18446744073709551616"}, false},
                      RequestCase{"thousand_and_one_ids", "ru", numbered_ids(1001), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreTest, CachedOnlyAnswersFreshRecordsAndNeverLooksUp) {
  // The ages sit on the edges. A known status is fresh for less than 86400 seconds: 86399 passes
  // and 86400 does not. An "unknown" lasts less than 60 seconds: 59 passes and 60 does not. Record
  // 4 lies one second in the future and is not trusted either.
  write_cache({{"ru:1", StoreAvailability::make("1", "ru", "available", kUnixStart - 86'399)},
               {"ru:2", StoreAvailability::make("2", "ru", "unknown", kUnixStart - 60)},
               {"ru:3", StoreAvailability::make("3", "ru", "unknown", kUnixStart - 59)},
               {"ru:4", StoreAvailability::make("4", "ru", "notFound", kUnixStart + 1)},
               {"ru:5", StoreAvailability::make("5", "ru", "notFound", kUnixStart - 86'400)}});
  const auto r = ask({"1", "2", "3", "4", "5", "6", "1"}, "ru", true);
  ASSERT_TRUE(r.ok()) << r.error();
  // IDs without a fresh record are left out, so the answer can be shorter than the request; a
  // repeated ID still appears twice.
  EXPECT_EQ(statuses(*r), (std::vector<std::string>{"1=available", "3=unknown", "1=available"}));
  EXPECT_TRUE(lookups().empty());

  // The file is read once per run: a later change of it is not seen.
  write_cache({});
  const auto again = ask({"1"}, "ru", true);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->size(), 1u);
}

TEST_F(StoreTest, StaleAndFutureRecordsAreEvictedAndAskedAgain) {
  // Record 2 is just too old for an "unknown" and record 3 is dated ahead of the clock; record 4
  // is fresh and must not be asked for.
  write_cache({{"ru:2", StoreAvailability::make("2", "ru", "unknown", kUnixStart - 60)},
               {"ru:3", StoreAvailability::make("3", "ru", "available", kUnixStart + 100)},
               {"ru:4", StoreAvailability::make("4", "ru", "available", kUnixStart - 100)}});
  answer([](const std::string&) { return std::pair{200, listing({"2"})}; });
  const auto r = ask({"2", "3", "4"});
  ASSERT_TRUE(r.ok()) << r.error();
  // The old "available" of 3 gives way to "notFound" because the new answer lists only 2.
  EXPECT_EQ(statuses(*r), (std::vector<std::string>{"2=available", "3=notFound", "4=available"}));
  ASSERT_EQ(lookups().size(), 1u);
  EXPECT_EQ(lookups()[0].ids, "2,3");
}

TEST_F(StoreTest, FortyOneMissingIdsMakeTwoLookupsSpacedBySixPointOneSeconds) {
  const auto ids = numbered_ids(41);
  const auto r = ask(ids);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->size(), 41u);
  const auto asked = lookups();
  ASSERT_EQ(asked.size(), 2u);
  // 39 commas separate 40 IDs, the size of a full batch; the one left over, "1040", goes into the
  // second lookup.
  EXPECT_EQ(std::count(asked[0].ids.begin(), asked[0].ids.end(), ','), 39);
  EXPECT_EQ(asked[1].ids, "1040");
  EXPECT_GE(asked[1].at - asked[0].at, kLookupSpacing);
  // Exactly one sleep of the full spacing: there is none before the first lookup and none after
  // the last. The fake clock does not move by itself, so the whole span has to be slept.
  EXPECT_EQ(clock_->sleeps(), (std::vector<std::chrono::nanoseconds>{kLookupSpacing}));
}

TEST_F(StoreTest, ACallArrivingDuringLookupsWaitsItsTurnAndKeepsTheSpacing) {
  // Keeps the first lookup inside the handler, so the second call is certain to arrive while the
  // first is still busy.
  hold_ = true;
  StoreControl& control = state();  // made here, before two threads could both make it
  std::thread first([&] { EXPECT_TRUE(ask(numbered_ids(41)).ok()); });
  {
    std::unique_lock lock(mutex_);
    // From here on the first call has a lookup under way, so the second one has to queue behind
    // it.
    cv_.wait(lock, [&] { return !lookups_.empty(); });
  }
  // The loop after this line waits until the second call really stands in the queue; releasing the
  // handler earlier could let the first call finish before there was anything to order.
  std::thread second([&] { EXPECT_TRUE(ask({"77"}).ok()); });
  while (control.lookup_gate.queued() != 1) std::this_thread::sleep_for(1ms);
  {
    std::lock_guard lock(mutex_);
    hold_ = false;
  }
  cv_.notify_all();
  first.join();
  second.join();

  const auto asked = lookups();
  ASSERT_EQ(asked.size(), 3u);
  // The first call's second batch still comes before the waiting "77": the turn covers a whole
  // call, not a single lookup.
  EXPECT_EQ(asked[1].ids, "1040");
  EXPECT_EQ(asked[2].ids, "77");
  // The spacing also holds between lookups of different calls, not just within one.
  EXPECT_GE(asked[2].at - asked[1].at, kLookupSpacing);
}

TEST_F(StoreTest, AnUnusableAnswerMakesTheWholeBatchUnknown) {
  // Each answer lists the batch's first ID, which would read "available" were the answer taken.
  const std::vector<std::pair<int, std::string>> cases = {
      {200, R"({"resultCount":2,"results":[{"wrapperType":"software","trackId":ID}]})"},
      {200, R"({"resultCount":1,"results":[{"wrapperType":"audiobook","trackId":ID}]})"},
      {500, R"({"resultCount":1,"results":[{"wrapperType":"software","trackId":ID}]})"},  // curl --fail
  };
  // Every case takes new IDs, 11 and 12, then 13 and 14, then 15 and 16. An "unknown" stays fresh
  // for 60 seconds and the fake clock advances only by the spacing, so repeated IDs would be
  // answered from the cache.
  std::uint64_t id = 11;
  for (const auto& [status, body] : cases) {
    const std::string a = std::to_string(id), b = std::to_string(id + 1);
    // `status` and `body` are structured bindings, which C++17 does not let a lambda capture by
    // name; the initialisers copy them.
    answer([a, status = status, body = body](const std::string&) {
      std::string text = body;
      // The search is case-sensitive, so it finds the placeholder and not the "Id" in `trackId`.
      text.replace(text.find("ID"), 2, a);
      return std::pair{status, text};
    });
    const auto r = ask({a, b});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(statuses(*r), (std::vector<std::string>{a + "=unknown", b + "=unknown"})) << body;
    id += 2;
  }
  EXPECT_EQ(lookups().size(), cases.size());
}

TEST_F(StoreTest, ASaveThatFailsEndsTheCallAfterItsBatchButKeepsTheRecords) {
  // A plain file takes the folder's name, so the folder for the cache cannot be made and the save
  // fails.
  test::write_file(root_ / "Library", "a file where the folder should be");
  const auto r = ask(numbered_ids(41));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::make_error_code(std::errc::not_a_directory).message());
  EXPECT_EQ(lookups().size(), 1u) << "the second batch is not looked up";

  // The gate was given back, and the first batch's records are in memory.
  const auto cached = ask(numbered_ids(41), "ru", true);
  ASSERT_TRUE(cached.ok()) << cached.error();
  // The 40 IDs of the first batch are answered from memory; the 41st was never looked up and is
  // left out.
  EXPECT_EQ(cached->size(), 40u);
}

TEST_F(StoreTest, ADamagedCacheFileCountsAsEmptyAndIsReplaced) {
  fs::create_directories(cache_file().parent_path());
  // `checkedAt` is missing. The record would otherwise answer the question, so the one lookup
  // below shows that it was thrown away.
  test::write_file(cache_file(), R"({"ru:5": {"appStoreId": "5", "status": "available", "country": "ru"}})");
  answer([](const std::string&) { return std::pair{200, listing({"5"})}; });
  const auto r = ask({"5"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(lookups().size(), 1u);
  const auto file = parse_cache_file(test::read_file(cache_file()));
  ASSERT_TRUE(file);
  // The time stamp is that of the new lookup, so the file was really rewritten.
  EXPECT_EQ(file->at("ru:5"), StoreAvailability::make("5", "ru", "available", kUnixStart));
}

TEST_F(StoreTest, ABrokenCacheLockFailsEveryLaterCall) {
  try {
    // The guard is destroyed while the exception unwinds, which marks the mutex as broken for
    // whoever comes next.
    BreakableMutex::Guard guard(state().availability_cache);
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  // Both ways through the call need the cache, so even a request that would do no lookup has to
  // fail.
  for (bool cached_only : {true, false}) {
    const auto r = ask({"1"}, "ru", cached_only);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Не удалось проверить App Store.");
  }
}

TEST_F(StoreTest, WithoutADataFolderTheCallFailsWithTheLibraryPathText) {
  // A headless app whose data folder is absent; everything else is inherited.
  struct NoFolder : shell::HeadlessApp {
    NoFolder() : HeadlessApp(nullptr) {}
    std::optional<fs::path> app_data_dir() override { return std::nullopt; }
  } app;
  // The expected text is taken from the library's own function, so the two cannot drift apart
  // unnoticed.
  const auto expected = library::library_path(app);
  ASSERT_FALSE(expected.ok());
  const auto r = store_availability(state(), app, {"1"}, "ru", false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), expected.error());
}

// ---------------------------------------------------------------------------
// curl itself: its exact arguments, a missing program, a run that overstays.

TEST(StoreLookupRun, RunsCurlWithTheFixedArgumentsAndReadsItsAnswer) {
  test::TempFolder dir;
  const auto log = dir / "args";
  // This script replaces curl: it writes each argument on a line of its own, so one holding spaces
  // would stay whole, and then prints an answer that lists only "5".
  test::write_script(dir / "curl", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() +
                                       "'; done\nprintf '%s' '" + listing({"5"}) + "'\n");
  LookupSettings s;
  s.curl = dir / "curl";
  s.origin = "https://lookup.test:8443";
  s.ca_file = dir / "ca.pem";
  FakeClock clock;
  const auto r = itunes_lookup(s, clock, {"5", "6"}, "us");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], StoreAvailability::make("5", "us", "available", kUnixStart));
  // "6" was asked for in a valid answer that does not list it, which means "notFound" and not
  // "unknown".
  EXPECT_EQ(r[1], StoreAvailability::make("6", "us", "notFound", kUnixStart));
  std::vector<std::string> expected = {"--disable", "--silent", "--fail", "--proto", "=https", "--connect-timeout", "5",
                                       "--max-time", "15", "--max-filesize", "2097152"};
  // The extra certificate authority is passed only in test builds, so the expected list has to
  // depend on the same constant.
  if constexpr (build::kTestBuild) {
    expected.push_back("--cacert");
    expected.push_back((dir / "ca.pem").string());
  }
  // The IDs go into one request, joined by plain commas.
  expected.push_back("https://lookup.test:8443/lookup?id=5,6&country=us&entity=software&limit=200");
  EXPECT_EQ(test::lines(test::read_file(log)), expected);
}

TEST(StoreLookupRun, AMissingCurlOrARunBeyondItsLimitGivesUnknown) {
  test::TempFolder dir;
  const auto pid_file = dir / "pid";
  // `exec` turns the shell into `sleep` under the same process id, so the id in the file is that
  // of the process that has to be killed.
  test::write_script(dir / "curl", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 30\n");
  FakeClock clock;
  LookupSettings s;
  s.run_limit = 300ms;
  // The limit counts once the stand-in runs: it writes its id first.
  int pid = 0;
  s.started = [&] { pid = test::read_pid(pid_file); };
  // A path that does not exist and a folder cannot be started. The script that overstays comes
  // last, so `pid` is its id when the loop ends.
  for (const auto& curl : {dir / "absent", dir.path(), dir / "curl"}) {
    s.curl = curl;
    const auto r = itunes_lookup(s, clock, {"5"}, "ru");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].status, "unknown") << curl;
  }
  EXPECT_FALSE(test::process_exists(pid)) << "the overstaying run was killed";
}

// ---------------------------------------------------------------------------
// The readers of outside data.

TEST(StoreLookupAnswer, TakesOnlyWellFormedAnswers) {
  using Found = std::optional<std::vector<std::string>>;
  // No value means the answer is refused; an empty list is a valid answer that names no app. The
  // count must be a plain integer equal to the number of entries, so 0.0 and 0e0 fail although
  // they equal zero. Nothing but white space may follow the object, not even after a NUL byte. The
  // row of 100000 brackets must be refused without exhausting the stack.
  const std::vector<std::pair<std::string, Found>> cases = {
      {R"({"resultCount":0,"results":[]})", std::vector<std::string>{}},
      {R"({"resultCount":2,"results":[{"trackId":7,"wrapperType":"software","x":[{"y":1}]},)"
       R"({"wrapperType":"software","trackId":18446744073709551615}]} )",
       std::vector<std::string>{"18446744073709551615", "7"}},
      {R"({"results":[],"resultCount":0,"extra":{"resultCount":5}})", std::vector<std::string>{}},
      {R"({"resultCount":1,"results":[]})", std::nullopt},
      {R"({"resultCount":0.0,"results":[]})", std::nullopt},
      {R"({"resultCount":0e0,"results":[]})", std::nullopt},
      {R"({"resultCount":-1,"results":[]})", std::nullopt},
      {R"({"resultCount":"0","results":[]})", std::nullopt},
      {R"({"resultCount":0})", std::nullopt},
      {R"({"resultCount":0,"results":{}})", std::nullopt},
      {R"({"resultCount":1,"results":[7]})", std::nullopt},
      {R"({"resultCount":1,"results":[{"trackId":7}]})", std::nullopt},
      {R"({"resultCount":1,"results":[{"trackId":-7,"wrapperType":"software"}]})", std::nullopt},
      {R"({"resultCount":1,"results":[{"trackId":7.5,"wrapperType":"software"}]})", std::nullopt},
      {R"({"resultCount":1,"results":[{"trackId":"7","wrapperType":"software"}]})", std::nullopt},
      {R"({"resultCount":0,"results":[]} x)", std::nullopt},
      {std::string(R"({"resultCount":0,"results":[]})") + std::string(1, '\0') + R"({"resultCount":1})", std::nullopt},
      {R"([{"resultCount":0,"results":[]}])", std::nullopt},
      {"", std::nullopt},
      {std::string(100'000, '['), std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto found = parse_lookup_answer(text);
    // Messages show the first 80 characters, as one of the rows is 100000 long.
    ASSERT_EQ(found.has_value(), expected.has_value()) << text.substr(0, 80);
    if (!found) continue;
    std::vector<std::string> sorted(found->begin(), found->end());
    // The IDs are sorted as text, which is why "18446744073709551615" stands before "7" in the
    // table.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, *expected) << text;
  }
}

TEST(StoreCacheFile, ReadsRecordsAndRefusesAnyDamage) {
  // Members may come in any order, and an unknown one such as `note` is skipped together with what
  // is nested in it. The second time stamp is the largest 64-bit number and must survive exactly.
  const auto good = parse_cache_file(
      R"({"ru:1": {"checkedAt": 5, "country": "ru", "status": "available", "appStoreId": "1", "note": [{"a": null}]},)"
      R"( "us:2": {"appStoreId": "2", "status": "unknown", "country": "us", "checkedAt": 18446744073709551615}})");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->at("ru:1"), StoreAvailability::make("1", "ru", "available", 5));
  EXPECT_EQ(good->at("us:2").checked_at, 18446744073709551615u);
  EXPECT_EQ(parse_cache_file(encode_cache_file(*good)), good) << "what is written reads back";
  EXPECT_EQ(parse_cache_file(" {} "), Records{});

  // The three members that are fine by themselves; most rows below add one faulty part to them. A
  // single bad record makes the whole file unreadable, so no row may give back a partial result.
  const std::string rec = R"("appStoreId": "1", "status": "available", "country": "ru")";
  for (const std::string& bad : std::vector<std::string>{
           "{\"k\": {" + rec + "}}",                                  // checkedAt missing
           "{\"k\": {" + rec + ", \"checkedAt\": -1}}",               // negative
           "{\"k\": {" + rec + ", \"checkedAt\": 1.0}}",              // not an integer
           "{\"k\": {" + rec + ", \"checkedAt\": \"1\"}}",            // a text
           "{\"k\": {" + rec + ", \"checkedAt\": 1, \"status\": \"unknown\"}}",  // a member twice
           "{\"k\": {" + rec + ", \"checkedAt\": 18446744073709551616}}",      // beyond 64 bits
           "{\"k\": {\"appStoreId\": 1, \"status\": \"available\", \"country\": \"ru\", \"checkedAt\": 1}}",
           "{\"k\": [1]}",
           "{\"k\": 1}",
           "[]",
           "{} {}",
           "{}" + std::string(1, '\0') + "{}",
           "{\"k\": {" + rec + ", \"checkedAt\": 1}}" + std::string(1, '\0') + "x",
           "{\"k\": {" + rec + ", \"checkedAt\": 1, \"x\": " + std::string(1000, '[') + std::string(1000, ']') + "}}",
           "",
       }) {
    EXPECT_FALSE(parse_cache_file(bad)) << bad.substr(0, 120);
  }
}

TEST(StoreCacheFile, IsWrittenAsTheJsonLibraryWouldAndBothReadersAgree) {
  // The second record needs escapes for a quote, a backslash and a line feed. The third holds a
  // non-ASCII letter and the DEL character, and the stamps cover both ends of the 64-bit range.
  const Records records = {
      {"ru:1", StoreAvailability::make("1", "ru", "available", 0)},
      {"ru:\"2\\", StoreAvailability::make("2\n", "ru", "notFound", 18446744073709551615u)},
      {"us:3", StoreAvailability::make("3", "\u00e9\x7f", "unknown", 42)},
  };
  Json expected = Json::object();
  for (const auto& [k, r] : records) expected[k] = to_json(r);
  const std::string text = encode_cache_file(records);
  // The JSON library's own output is the yardstick, so the hand-made writer must match it byte for
  // byte, including the empty object on the next line.
  EXPECT_EQ(text, expected.dump(2));
  EXPECT_EQ(encode_cache_file({}), Json::object().dump(2));
  EXPECT_EQ(detail::read_cache_file_general(text), records);
  EXPECT_FALSE(detail::read_plain_cache_file(text)) << "escapes are left to the general reader";
  EXPECT_EQ(parse_cache_file(text), records);

  // Leaves just "ru:1", which needs no escape, so the plain reader accepts the text and must agree
  // with the general one.
  Records plain = records;
  plain.erase("ru:\"2\\");
  plain.erase("us:3");
  const std::string plain_text = encode_cache_file(plain);
  EXPECT_EQ(detail::read_plain_cache_file(plain_text), plain);
  EXPECT_EQ(detail::read_cache_file_general(plain_text), plain);
}

TEST(StoreGate, ServesWaitersInTheOrderTheyCame) {
  FifoGate gate;
  // The test holds the gate itself first, so the threads started below all have to queue.
  gate.lock();
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // `i` is captured by value, since the loop variable changes while the threads still wait.
    threads.emplace_back([&, i] {
      gate.lock();
      {
        // `order` has a lock of its own, so the vector stays intact even if the gate under test
        // lets two threads in at once.
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      gate.unlock();
    });
    // The next waiter comes only once this one stands in the queue.
    while (gate.queued() != static_cast<std::size_t>(i + 1)) std::this_thread::sleep_for(1ms);
  }
  // Lets the first waiter in; from then on each thread's `unlock` admits the next.
  gate.unlock();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  // Nobody may be left in the count once the last waiter has passed.
  EXPECT_EQ(gate.queued(), 0u);
}

}  // namespace
}  // namespace tamrisk::store
