// The readers of the App Store client's answers to version and purchase
// checks, the rule set over its failure texts, and the answers' JSON.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "downloads/queue.hpp"
#include "downloads/version_checks.hpp"
#include "support/appstore.hpp"

namespace tamrisk::downloads {
namespace {

namespace fs = std::filesystem;
using namespace check_stops;
using namespace std::chrono_literals;
using V = CheckVerdict;

// One answer line {"error": text} per text.
std::string error_lines(std::initializer_list<std::string_view> texts) {
  // Each text becomes its own JSON object on its own line. The newline also ends the last line, so
  // a case can append a version answer directly after the errors.
  std::string out;
  for (auto t : texts) out += Json{{"error", t}}.dump() + "\n";
  return out;
}

// Two outcomes are easily confused here: nullopt means no line held an error text, while unknown
// means there was one but no rule recognised it. A number under the error key, or an array holding
// the word, counts as no error text.
TEST(CheckRules, SortFailureTextsInRuleOrder) {
  struct Case {
    std::string output;
    std::optional<V> expected;
  };
  // The order of the rules decides, not the order of the lines: a rate limit on the first line
  // loses to a broken tool on the second, and "Too many requests" loses to a missing licence.
  // Upper-case text matches too, and a number such as 4291 must not be read as 429.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"not json\n{\"error\": 5}\n[\"error\"]\n{\"state\":\"x\"}", std::nullopt},
      {error_lines({"Status: 429"}), V::stopped(kRate)},
      {error_lines({"request failed: http 4291"}), V::unknown()},
      {error_lines({"rate limit reached", "SAP runtime failed"}), V::stopped(kToolBroken)},
      {error_lines({"failed to get account: failed to get item: The specified item could not be found in the keyring"}),
       V::stopped(kSignInAgain)},
      {error_lines({"LICENSE IS REQUIRED"}), V::unavailable()},
      {error_lines({"Too many requests", "license required"}), V::unavailable()},
      {error_lines({"dial tcp 17.0.0.1:443: i/o timeout"}), V::stopped(kNetwork)},
      {error_lines({"unexpected EOF"}), V::stopped(kNetwork)},
      // Apple's server failing is a stop of its own words, even beside words
      // of a connection; a status of 4 digits or of 4xx is not one.
      {error_lines({"failed to send http request: unexpected response from Apple (HTTP 500): empty or non-plist body"}),
       V::stopped(kAppleServer)},
      {error_lines({"unexpected download response status: 503"}), V::stopped(kAppleServer)},
      {error_lines({"connection closed: http 502"}), V::stopped(kAppleServer)},
      {error_lines({"app store server error: Apple's server failed to answer"}), V::stopped(kAppleServer)},
      {error_lines({"request failed: http 5000"}), V::unknown()},
      {error_lines({"request failed: http 404"}), V::unknown()},
      {error_lines({"something new went wrong"}), V::unknown()},
      {"  {\"error\":\"token expired\"}  \r\n", V::stopped(kSignInAgain)},
  };
  // The raw output goes through json_lines first, so the table also covers the line splitting: the
  // last case has spaces around the object and ends in a carriage return and a newline, and is
  // still read.
  for (const auto& c : cases) EXPECT_EQ(classify_check_error(json_lines(c.output)), c.expected) << c.output;
}

// A line of the client's output nested beyond the reader's bound is no
// answer, like any other line that is not JSON; the lines around it count.
TEST(CheckRules, LinesNestedTooDeepAreNotAnswers) {
  // The brackets are balanced, so this line is well-formed JSON and only its depth of 100000 can
  // rule it out.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string output = deep + "\n{\"error\":\"token expired\"}\n";
  const auto lines = json_lines(output);
  // This has to stop the test on failure, since the next line indexes the first element and an
  // empty result would be read out of bounds.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].is_object());
}

TEST(CheckRules, HttpStatusIsNamedOnlyWithoutAFurtherDigit) {
  // The number counts only after one of the accepted lead-ins, so a bare 429 is not enough, and
  // two spaces after "http" break the match. A rejected match must not end the search: in "http
  // 4290, then status code: 429" the first number has a further digit, but the second still
  // counts.
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"http 429", true},
      {"bad answer: http 429.", true},
      {"status: 429 too many", true},
      {"status code: 429", true},
      {"status code 429", true},
      {"status 429", true},
      {"http 4290", false},
      {"http 4290, then status code: 429", true},
      {"http  429", false},
      {"http 42", false},
      {"429", false},
  };
  for (const auto& [text, named] : cases) EXPECT_EQ(reports_http_status(text, "429"), named) << text;
}

// A version is given only together with an available verdict; each other outcome carries nullopt,
// whatever text stood in the answer.
TEST(VersionCheckAnswer, ReadsTheDisplayVersionOrAVerdict) {
  struct Case {
    bool success;
    std::string output;
    VersionVerdict expected;
  };
  // Two spaces on each side, which the reader must trim away to give 2.4.1.
  const std::string pad = "  2.4.1  ";
  // The first display version wins, so the later "9" is ignored. The length bound is 64
  // characters, and 65 makes the answer unknown instead of being cut short. A tab inside the text,
  // blanks alone and a number instead of a string are refused as well. An error text that a rule
  // recognises outranks a version, even when the run reported success.
  const std::vector<Case> cases = {
      {true, "progress\n{\"displayVersion\":\"" + pad + "\"}\n{\"displayVersion\":\"9\"}", {V::available(), "2.4.1"}},
      {false, "{\"displayVersion\":\"" + pad + "\"}", {V::unknown(), std::nullopt}},
      {true, "{\"displayVersion\":\"" + std::string(65, '1') + "\"}", {V::unknown(), std::nullopt}},
      {true, "{\"displayVersion\":\"" + std::string(64, '1') + "\"}", {V::available(), std::string(64, '1')}},
      {true, "{\"displayVersion\":\"1.0\\t2\"}", {V::unknown(), std::nullopt}},
      {true, "{\"displayVersion\":\"   \"}", {V::unknown(), std::nullopt}},
      {true, "{\"displayVersion\":3}", {V::unknown(), std::nullopt}},
      {true, error_lines({"rate limit", "This app is No Longer Available"}), {V::unavailable(), std::nullopt}},
      {true, error_lines({"status: 429"}) + "{\"displayVersion\":\"1\"}", {V::stopped(kRate), std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_check(c.success, c.output), c.expected) << c.output;
}

TEST(VersionListAnswer, IsAvailableOnlyWithSomeVersionIdentifier) {
  struct Case {
    bool success;
    std::string output;
    V expected;
  };
  // Identifiers count only when the run succeeded and they form an array with at least one entry.
  // Error texts are judged whether the run succeeded or not: a missing licence beats a good list,
  // and a failed run that is not logged in still gives its own stop.
  const std::vector<Case> cases = {
      {true, "{\"externalVersionIdentifiers\":[1,2]}", V::available()},
      {false, "{\"externalVersionIdentifiers\":[1,2]}", V::unknown()},
      {true, "{\"externalVersionIdentifiers\":[]}", V::unknown()},
      {true, "{\"externalVersionIdentifiers\":\"1\"}", V::unknown()},
      {true, "no json at all\nnor here", V::unknown()},
      {true, error_lines({"license is required"}) + "{\"externalVersionIdentifiers\":[1]}", V::unavailable()},
      {false, error_lines({"not logged in"}), V::stopped(kSignInAgain)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_list(c.success, c.output), c.expected) << c.output;
}

TEST(CheckIds, VersionChecksRefuseZerosPurchaseChecksTakeThem) {
  // Twenty digits is the longest id allowed. Twenty nines exceed the largest unsigned 64-bit
  // value, 18446744073709551615, so a check that converted the id to such an integer would wrongly
  // refuse it.
  const std::string twenty(20, '9'), twenty_one(21, '9');
  // Leading zeros are fine, as in 007, but an id made of zeros alone is refused in either
  // position, as are an empty id, a letter and a leading space.
  const std::vector<std::tuple<std::string, std::string, bool>> version_cases = {
      {"1", "007", true}, {twenty, twenty, true}, {"000", "1", false}, {"1", "0", false},
      {twenty_one, "1", false}, {"1", "12a", false}, {"", "1", false}, {"1", " 1", false},
  };
  for (const auto& [app, ext, ok] : version_cases) {
    const auto error = check_version_ids(app, ext);
    EXPECT_EQ(!error, ok) << app << " " << ext;
    if (error) {
      // The same code and message are expected whichever of the two ids is at fault.
      EXPECT_EQ(*error, (app::CommandError{"invalid", "У версии нет данных App Store — проверить нельзя."}));
    }
  }
  // Here zeros alone pass, while the length bound and the ban on empty ids stay. The last id is a
  // full-width digit one, which is several bytes in UTF-8 and not an ASCII digit, so it is
  // refused.
  for (const auto& [id, ok] : std::vector<std::pair<std::string, bool>>{
           {"0000", true}, {twenty, true}, {twenty_one, false}, {"", false}, {"１", false}}) {
    const auto error = check_purchase_id(id);
    EXPECT_EQ(!error, ok) << id;
    if (error) {
      EXPECT_EQ(*error, (app::CommandError{"invalid", "У приложения нет данных App Store — проверить нельзя."}));
    }
  }
}

TEST(CheckAnswers, KeepTheirKeyOrderAndGiveAStopAsAPair) {
  // Comparing the dumped text, not parsed values, is what pins the key order; a sorted object
  // would put stop before version.
  EXPECT_EQ(version_check_json({V::available(), "2.4.1"}).dump(),
            R"({"status":"available","version":"2.4.1","stop":null})");
  EXPECT_EQ(version_check_json({V::stopped(kRate), std::nullopt}).dump(),
            Json::parse(R"({"status":"stop","version":null,"stop":["rate",)" + Json(std::string(kRate.message)).dump() +
                        "]}")
                .dump());
  EXPECT_EQ(purchase_check_json(V::unavailable()).dump(), R"({"status":"unavailable","stop":null})");
  // The stop is chosen by the error's code; its message, here "x", does not reach the result.
  EXPECT_EQ(stop_for_failed_run({"timeout", "x"}), kTimeout);
  EXPECT_EQ(stop_for_failed_run({"missing_tool", "x"}), kToolMissing);
}

}  // namespace
}  // namespace tamrisk::downloads

// ---------------------------------------------------------------------------
// The commands' frame, with the client replaced by a runner that answers the
// account question and records the check's own run.

namespace tamrisk::downloads {
namespace {

// GoogleTest builds a new fixture object for each test, so the flag, the account answer and the
// recorded runs start afresh there. Within one test they carry over, which is why the table loops
// clear the runs themselves.
class CheckFrame : public ::testing::Test {
 protected:
  CheckRuntime runtime(app::CmdResult<ToolOutput> check_answer) {
    CheckRuntime rt;
    // The check's answer is copied into the runner, but the account answer is read through the
    // fixture at call time, so a test may change it after building the runtime. The captured
    // pointer means the runtime must not outlive the fixture.
    rt.run = [this, check_answer](const std::vector<std::string>& args) -> app::CmdResult<ToolOutput> {
      // The account question returns before the recording, so the recorded runs count only the
      // check's own calls.
      if (args.at(0) == "auth") return account_answer_;
      EXPECT_TRUE(control_.operation_running->load()) << "the flag is held during the run";
      runs_.push_back(args);
      return check_answer;
    };
    return rt;
  }

  DownloadControl control_;
  // By default the account question is answered as signed in; tests that need another outcome
  // replace this.
  app::CmdResult<ToolOutput> account_answer_ =
      ToolOutput{true, R"({"email":"anna@example.com","directoryServicesIdentifier":"1234567"})"};
  std::vector<std::vector<std::string>> runs_;
};

TEST_F(CheckFrame, RunsTheClientWithTheIdsAsGivenAndGivesTheFlagBack) {
  // The id goes out as the text 0845 although the answer names 845; the leading zero must survive,
  // and the difference does not spoil the verdict.
  auto v = version_check(control_, "123", "0845",
                         runtime(ToolOutput{true, R"({"displayVersion":"1.0","externalVersionID":"845"})"}));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, (VersionVerdict{V::available(), "1.0"}));
  // A failed run with a known error text is still a successful command: the failure becomes a
  // verdict, not a command error.
  auto p = purchase_check(control_, "0000", runtime(ToolOutput{false, R"({"error":"license required"})"}));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, V::unavailable());
  EXPECT_EQ(runs_, (std::vector<std::vector<std::string>>{
                       {"get-version-metadata", "--app-id", "123", "--external-version-id", "0845"},
                       {"list-versions", "--app-id", "0000", "--platform", "iphone"}}));
  EXPECT_FALSE(control_.operation_running->load());
}

TEST_F(CheckFrame, StopsBeforeOrInsteadOfTheRun) {
  struct Case {
    const char* name;
    app::CmdResult<ToolOutput> account;
    bool prepared;
    app::CmdResult<ToolOutput> run;
    // The two checks need separate expectations because being signed out gives each its own stop;
    // the other cases share one.
    CheckStop version_stop, purchase_stop;
    // The total over both checks of a case, so 2 means each reached the client once and 0 means
    // neither did.
    std::size_t runs;
  };
  const ToolOutput signed_in{true, R"({"email":"anna@example.com","directoryServicesIdentifier":"1"})"};
  const ToolOutput signed_out{
      false, R"({"error":"failed to get account: failed to get item: The specified item could not be found in the keyring"})"};
  const ToolOutput fine{true, "{}"};
  // The first two cases stop before the client is run. In the last two the runner records the call
  // and then returns the failure, so the runs are counted although no answer came.
  const std::vector<Case> cases = {
      {"signed_out", signed_out, true, fine, kVersionSignIn, kPurchaseSignIn, 0},
      {"preparing", signed_in, false, fine, kPreparing, kPreparing, 0},
      {"timeout", signed_in, true, app::fail("timeout", "x"), kTimeout, kTimeout, 2},
      {"launch_failed", signed_in, true, app::fail("launch_failed", "x"), kToolMissing, kToolMissing, 2},
  };
  for (const auto& c : cases) {
    runs_.clear();
    account_answer_ = c.account;
    auto rt = runtime(c.run);
    rt.prepared = [&] { return c.prepared; };
    auto v = version_check(control_, "1", "2", rt);
    auto p = purchase_check(control_, "1", rt);
    // A stop is an ordinary result; only a refusal makes the command itself fail.
    ASSERT_TRUE(v.ok() && p.ok()) << c.name;
    EXPECT_EQ(*v, (VersionVerdict{V::stopped(c.version_stop), std::nullopt})) << c.name;
    EXPECT_EQ(*p, V::stopped(c.purchase_stop)) << c.name;
    EXPECT_EQ(runs_.size(), c.runs) << c.name;
    EXPECT_FALSE(control_.operation_running->load()) << c.name;
  }
}

// The preparation start-up registers holds the checks back until it is ready;
// without one, or once it is gone, they run.
TEST_F(CheckFrame, WaitForThePreparationStartUpRegistered) {
  struct Case {
    const char* name;
    // An empty probe stands for nothing registered, while a probe that returns nullopt stands for
    // a preparation that is gone. Both let the checks run.
    PrepareProbe probe;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"none registered", {}, true},
      {"preparing", [] { return std::optional<PrepareView>(PrepareView{false, 3, std::nullopt}); }, false},
      {"failed", [] { return std::optional<PrepareView>(PrepareView{false, 0, "missing_tool"}); }, false},
      {"ready", [] { return std::optional<PrepareView>(PrepareView{true, 9, std::nullopt}); }, true},
      {"gone", [] { return std::optional<PrepareView>(); }, true},
  };
  for (const auto& c : cases) {
    // The runtime built below sets no prepared function of its own, so the registered probe
    // decides. A failed preparation holds the checks back with the same stop as one still going
    // on.
    set_preparation_probe(c.probe);
    runs_.clear();
    auto v = version_check(control_, "1", "2", runtime(ToolOutput{true, R"({"displayVersion":"2.0"})"}));
    auto p = purchase_check(control_, "1", runtime(ToolOutput{false, R"({"error":"license required"})"}));
    ASSERT_TRUE(v.ok() && p.ok()) << c.name;
    const VersionVerdict version =
        c.runs ? VersionVerdict{V::available(), "2.0"} : VersionVerdict{V::stopped(kPreparing), std::nullopt};
    EXPECT_EQ(*v, version) << c.name;
    EXPECT_EQ(*p, c.runs ? V::unavailable() : V::stopped(kPreparing)) << c.name;
    EXPECT_EQ(runs_.size(), c.runs ? 2u : 0u) << c.name;
  }
  // The probe is registered outside the fixture and would otherwise stay in force for later tests
  // in the same process.
  set_preparation_probe({});
}

TEST_F(CheckFrame, RefusalsAreCommandErrors) {
  // Bad ids: nothing else happens.
  auto invalid = version_check(control_, "0", "1", runtime(ToolOutput{true, ""}));
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().code, "invalid");

  // Busy: the flag stays with its holder.
  control_.operation_running->store(true);
  auto busy = purchase_check(control_, "1", runtime(ToolOutput{true, ""}));
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), busy_error());
  EXPECT_TRUE(control_.operation_running->load());
  // The refused check left the flag raised, so the test, as its holder, has to lower it; otherwise
  // the next call would be refused as busy too.
  control_.operation_running->store(false);

  // The account question's own error is passed on, and the flag given back.
  account_answer_ = app::fail("timeout", "Apple не ответила за 30 секунд. Попробуйте позже.");
  auto failed = purchase_check(control_, "1", runtime(ToolOutput{true, ""}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), app::CommandError("timeout", "Apple не ответила за 30 секунд. Попробуйте позже."));
  EXPECT_FALSE(control_.operation_running->load());
  // Nothing clears the record within this test, so this covers all three refusals at once.
  EXPECT_TRUE(runs_.empty());
}

// ---------------------------------------------------------------------------
// The catalog check's question, against a client that never answers and the
// bundled one.

TEST(ListVersions, ARaisedCancelFlagOrTheLimitKillsTheClient) {
  test::TempFolder dir;
  const auto pid_file = dir / "pid";
  // The exec replaces the shell with sleep under the same process id, so the id in the file is
  // that of the process that must die. Its 30 seconds far outlast the limit used below.
  test::write_script(dir / "ipatool", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 30\n");
  std::atomic<bool> cancelled{true};
  EXPECT_EQ(list_versions_at(dir / "ipatool", "1", cancelled), V::cancelled());
  EXPECT_FALSE(fs::exists(pid_file)) << "a flag raised before the start runs nothing";

  cancelled = false;
  int client = 0;
  // The flag is raised only after the id has been read from the file, so the cancel meets a client
  // that has already started.
  std::thread raiser([&] {
    client = test::read_pid(pid_file);
    cancelled = true;
  });
  EXPECT_EQ(list_versions_at(dir / "ipatool", "1", cancelled), V::cancelled());
  // Joining first makes the id written by the other thread safe to read on the next line.
  raiser.join();
  EXPECT_FALSE(test::process_exists(client));

  // Without a cancel, the run limit ends it.
  cancelled = false;
  // The empty argument passes no preparation check, and 300 milliseconds replaces the default
  // limit so that the test ends quickly.
  EXPECT_EQ(list_versions_at(dir / "ipatool", "1", cancelled, {}, 300ms), V::stopped(kTimeout));
}

TEST(ListVersions, AsksTheBundledClientWithoutFlagOrAccountQuestion) {
  test::AppStoreFolder folder;
  // The store is given one account and one app, 123, so any other id is unknown to it.
  folder.write(Json{{"accounts", Json::array({test::AppStoreFolder::account()})},
                    {"apps", Json::array({test::AppStoreFolder::app("123")})}});
  folder.sign_in("anna@example.com", "secret", "123456");
  std::atomic<bool> cancelled{false};
  const auto client = test::ipatool_path();
  EXPECT_EQ(list_versions_at(client, "123", cancelled), V::available());
  EXPECT_EQ(list_versions_at(client, "999", cancelled), V::unknown()) << "an app the store does not know";
  // Unlike the commands above, a malformed id gives an unknown verdict here, not a command error.
  EXPECT_EQ(list_versions_at(client, "12a", cancelled), V::unknown());
  // The same id was available a moment ago, so only the preparation answering false can cause this
  // stop.
  EXPECT_EQ(list_versions_at(client, "123", cancelled, [] { return false; }), V::stopped(kPreparing));
  // Without a path to the client the question ends as a missing tool.
  EXPECT_EQ(list_versions_at(std::nullopt, "123", cancelled), V::stopped(kToolMissing));
}

}  // namespace
}  // namespace tamrisk::downloads
