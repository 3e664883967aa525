#include <gtest/gtest.h>

#include "platform/semver.hpp"

namespace tamrisk::platform {
namespace {

struct ParseCase {
  const char* text;
  bool valid;
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class SemVerParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SemVerParse, AcceptsExactlyStrictSyntax) {
  const auto& c = GetParam();
  const auto v = SemVer::parse(c.text);
  EXPECT_EQ(v.has_value(), c.valid);
  if (v) {
    EXPECT_EQ(v->to_string(), c.text);  // nothing is lost or normalised
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SemVerParse,
    ::testing::Values(ParseCase{"0.14.43", true}, ParseCase{"1.0.0-alpha", true}, ParseCase{"1.0.0-alpha.1", true},
                      ParseCase{"1.0.0-0.3.7", true}, ParseCase{"1.0.0-x.7.z.92", true},
                      ParseCase{"1.0.0-x-y-z.--", true}, ParseCase{"1.0.0+20130313144700", true},
                      ParseCase{"1.0.0-beta+exp.sha.5114f85", true}, ParseCase{"1.0.0+21AF26D3----117B344092BD", true},
                      ParseCase{"1.0.0+001", true},  // leading zeros are fine in build metadata
                      ParseCase{"18446744073709551615.0.0", true},
                      ParseCase{"18446744073709551616.0.0", false}, ParseCase{"0.15", false},
                      ParseCase{"1", false}, ParseCase{"1.2.3.4", false}, ParseCase{"v1.2.3", false},
                      ParseCase{"01.2.3", false}, ParseCase{"1.02.3", false}, ParseCase{"1.2.03", false},
                      ParseCase{"1.2.3-01", false}, ParseCase{"1.2.3-", false}, ParseCase{"1.2.3+", false},
                      ParseCase{"1.2.3-a..b", false}, ParseCase{"1.2.3+a..b", false}, ParseCase{"1.2.3-a_b", false},
                      ParseCase{" 1.2.3", false}, ParseCase{"1.2.3 ", false}, ParseCase{"", false},
                      ParseCase{"1.2.-3", false}, ParseCase{"+1.2.3", false}, ParseCase{"1.2.3-é", false}));

TEST(SemVerOrder, FollowsPrecedenceThenBuildMetadata) {
  // Ascending, each strictly below the next.
  const char* chain[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2",
                         "1.0.0-beta.11",    "1.0.0-rc.1",    "1.0.0",            "1.0.0+build", "1.0.0+build.1",
                         "1.0.1",            "1.2.0",         "1.10.0",           "2.0.0",       "10.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    const auto a = SemVer::parse(chain[i]);
    const auto b = SemVer::parse(chain[i + 1]);
    ASSERT_TRUE(a && b) << chain[i] << ' ' << chain[i + 1];
    EXPECT_LT(*a, *b) << chain[i] << " < " << chain[i + 1];
    EXPECT_GT(*b, *a);
    EXPECT_NE(*a, *b);
  }
  EXPECT_EQ(*SemVer::parse("0.14.44"), *SemVer::parse("0.14.44"));
  // Numeric identifiers compare as numbers, whatever their length.
  EXPECT_LT(*SemVer::parse("1.0.0-9"), *SemVer::parse("1.0.0-10"));
  EXPECT_LT(*SemVer::parse("1.0.0-99999"), *SemVer::parse("1.0.0-a"));
}

}  // namespace
}  // namespace tamrisk::platform
