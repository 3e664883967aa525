// The readers of the App Store client's answers to version and purchase
// checks, the rule set over its failure texts, and the answers' JSON.
#include <gtest/gtest.h>

#include "account/downloads_checks.hpp"
#include "account/downloads_client.hpp"

namespace tamrisk::downloads {
namespace {

using namespace check_stops;
using V = CheckVerdict;

// One answer line {"error": text} per text.
std::string error_lines(std::initializer_list<std::string_view> texts) {
  std::string out;
  // Each answer ends with a line feed, so a test can append a further answer to the result.
  // Dumping through Json escapes the text and keeps it on one line.
  for (auto t : texts) out += Json{{"error", t}}.dump() + "\n";
  return out;
}

// The order of the rules decides, not the order of the lines: "Too many requests" followed by
// "license required" is unavailable, although the rate limit was printed first. Letter case does
// not matter.
TEST(CheckRules, SortFailureTextsInRuleOrder) {
  struct Case {
    std::string output;
    // Empty means that no line held an error text. That differs from unknown, where there was a
    // text but no rule fitted it.
    std::optional<V> expected;
  };
  // Lines that are not JSON, arrays, objects without an error and errors that are not strings are
  // all passed over. "http 4291" must not be taken for 429, so it ends as unknown.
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
      {error_lines({"something new went wrong"}), V::unknown()},
      {"  {\"error\":\"token expired\"}  \r\n", V::stopped(kSignInAgain)},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_check_error(check_answer_lines(c.output)), c.expected) << c.output;
}

// A line of the client's output nested beyond the reader's bound is no
// answer, like any other line that is not JSON; the lines around it count.
TEST(CheckRules, LinesNestedTooDeepAreNotAnswers) {
  // The brackets balance, so the line is refused for its depth alone and not for bad syntax.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string output = deep + "\n{\"error\":\"token expired\"}\n";
  for (const auto& lines : {check_answer_lines(output), json_lines(output)}) {
    // Has to stop the test on failure, since the next line reads the first element.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].is_object());
  }
}

// A rejected hit does not end the search: "http 4290, then status code: 429" is still found
// through its second part. The number needs one of the known words before it with exact spacing,
// so "429" alone and "http  429" with two spaces do not count.
TEST(CheckRules, HttpStatusIsNamedOnlyWithoutAFurtherDigit) {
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

// Error texts are judged before the version, so a 429 line followed by a version gives a stop. The
// first version in the output is taken, 2.4.1 and not the later 9, and only if the run succeeded.
// It is trimmed, may have up to 64 characters, and is refused when it is blank, not a string or
// has a tab inside.
TEST(VersionCheckAnswer, ReadsTheDisplayVersionOrAVerdict) {
  struct Case {
    bool success;
    std::string output;
    VersionVerdict expected;
  };
  const std::string pad = "  2.4.1  ";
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

// Only a non-empty array in a successful run makes the app available. A failed run still has its
// error texts sorted, so "not logged in" asks for a new sign-in instead of ending as unknown.
TEST(VersionListAnswer, IsAvailableOnlyWithSomeVersionIdentifier) {
  struct Case {
    bool success;
    std::string output;
    V expected;
  };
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

// An identifier is 1 to 20 ASCII digits. Twenty nines pass although they exceed the largest 64-bit
// number, so these identifiers must not be narrowed to an integer. For versions "007" is fine, but
// a value of zeros alone is refused on either side.
TEST(CheckIds, VersionChecksRefuseZerosPurchaseChecksTakeThem) {
  const std::string twenty(20, '9'), twenty_one(21, '9');
  const std::vector<std::tuple<std::string, std::string, bool>> version_cases = {
      {"1", "007", true}, {twenty, twenty, true}, {"000", "1", false}, {"1", "0", false},
      {twenty_one, "1", false}, {"1", "12a", false}, {"", "1", false}, {"1", " 1", false},
  };
  for (const auto& [app, ext, ok] : version_cases) {
    // The check returns an error or nothing, so an empty result means the pair is accepted.
    const auto error = check_version_ids(app, ext);
    EXPECT_EQ(!error, ok) << app << " " << ext;
    if (error) {
      EXPECT_EQ(*error, (app::CommandError{"invalid", "У версии нет данных App Store — проверить нельзя."}));
    }
  }
  // "0000" passes here, unlike in the version check. The last entry is a full-width digit one,
  // which takes several bytes in UTF-8 and is no ASCII digit.
  for (const auto& [id, ok] : std::vector<std::pair<std::string, bool>>{
           {"0000", true}, {twenty, true}, {twenty_one, false}, {"", false}, {"１", false}}) {
    const auto error = check_purchase_id(id);
    EXPECT_EQ(!error, ok) << id;
    if (error) {
      EXPECT_EQ(*error, (app::CommandError{"invalid", "У приложения нет данных App Store — проверить нельзя."}));
    }
  }
}

// Comparing dumped text rather than Json values makes the key order part of the check. A stop is
// an array of its code and its message, and null stands in its place when there is none.
TEST(CheckAnswers, KeepTheirKeyOrderAndGiveAStopAsAPair) {
  EXPECT_EQ(version_check_json({V::available(), "2.4.1"}).dump(),
            R"({"status":"available","version":"2.4.1","stop":null})");
  EXPECT_EQ(version_check_json({V::stopped(kRate), std::nullopt}).dump(),
            Json::parse(R"({"status":"stop","version":null,"stop":["rate",)" + Json(std::string(kRate.message)).dump() +
                        "]}")
                .dump());
  EXPECT_EQ(purchase_check_json(V::unavailable()).dump(), R"({"status":"unavailable","stop":null})");
  // The code of the failed run picks the stop; the message "x" has no part in it.
  EXPECT_EQ(stop_for_failed_run({"timeout", "x"}), kTimeout);
  EXPECT_EQ(stop_for_failed_run({"missing_tool", "x"}), kToolMissing);
}

}  // namespace
}  // namespace tamrisk::downloads
