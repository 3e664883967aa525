#include "util/text.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "util/atomic_file.hpp"

namespace tamrisk::util {
namespace {

TEST(TakePrintable, Table) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  };
  const Case cases[] = {
      {"iPhone", 200, "iPhone"},
      {"  a\tb\nc  ", 200, "  abc  "},  // controls dropped, no trimming
      {"\x01\x1f\x7f", 200, ""},
      {"a\xc2\x80\xc2\x9f" "b\xc2\xa0", 200, "ab\xc2\xa0"},  // U+0080..U+009F dropped, U+00A0 kept
      {"Телефон Маши", 7, "Телефон"},
      {"ab\ncd", 3, "abc"},
      {"abc", 0, ""},
      {"a\xff" "b", 200, "a\xef\xbf\xbd" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(take_printable(c.in, c.limit), c.out) << c.in;
}

TEST(AtomicWrite, ReplacesTheTargetWhole) {
  test::TempFolder dir;
  const auto target = dir / "state.json";
  ASSERT_FALSE(write_file_atomic(target, "{\"a\":1}"));
  ASSERT_FALSE(write_file_atomic(target, "{}", {.sync = true, .mode = 0600}));
  EXPECT_EQ(test::read_file(target), "{}");
  EXPECT_FALSE(std::filesystem::exists(temp_path_for(target)));
}

TEST(AtomicWrite, FailsWhereAFileStandsForTheFolder) {
  test::TempFolder dir;
  test::write_file(dir / "blocker", "x");
  EXPECT_TRUE(write_file_atomic(dir / "blocker" / "state.json", "{}"));
}

}  // namespace
}  // namespace tamrisk::util
