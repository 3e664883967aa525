#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tamrisk {
namespace {

struct InvokeCase {
  const char* name;
  const char* args;
  int exit_code;
  const char* out;
  friend void PrintTo(const InvokeCase& c, std::ostream* os) { *os << c.name << ' ' << c.args; }
};

class InvokeTool : public ::testing::TestWithParam<InvokeCase> {};

TEST_P(InvokeTool, AnswersAsCompactJson) {
  const auto& c = GetParam();
  test::TempFolder home;
  auto r = test::run_program(TAMRISK_INVOKE_PATH, {c.name, c.args}, {"XDG_DATA_HOME=" + home.path().string()});
  EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
  EXPECT_EQ(r.out, std::string(c.out) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, InvokeTool,
    ::testing::Values(InvokeCase{"placeholder_scan_supported", "{}", 0, "true"},
                      InvokeCase{"test_log_open", "{}", 0, "null"},
                      InvokeCase{"test_log_write", R"({"entries":[1,"a",{}]})", 0, "null"},
                      InvokeCase{"app_update_busy", R"({"busy":true})", 0, "null"},
                      InvokeCase{"app_update_busy", R"({"busy":"true"})", 1,
                                 R"("Команда app_update_busy: неверный аргумент busy: ожидалось логическое значение, получено: строка")"},
                      InvokeCase{"no_such_command", "{}", 2, R"("Команда no_such_command не найдена")"}));

TEST(InvokeScript, AnswersEachLineInOrder) {
  auto r = test::run_program(TAMRISK_INVOKE_PATH, {"-"}, {},
                             "placeholder_scan_supported {}\n&test_log_open {}\nnope_nope_nope {}\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto l = test::lines(r.out);
  ASSERT_EQ(l.size(), 3u) << r.out;
  EXPECT_EQ(l[0], R"({"id":1,"ok":true,"value":true})");
  EXPECT_EQ(l[1], R"({"id":2,"ok":true,"value":null})");
  EXPECT_NE(l[2].find(R"("unknown":true)"), std::string::npos);
}

// Arguments nested far deeper than any real call are refused before a command
// walks them; a shallower nest still reaches the command.
TEST(InvokeScript, RefusesArgumentsNestedTooDeep) {
  auto nested = [](std::size_t depth) {
    return R"({"entries":[)" + std::string(depth, '[') + std::string(depth, ']') + "]}";
  };
  auto r = test::run_program(TAMRISK_INVOKE_PATH, {"-"}, {},
                             "test_log_write " + nested(60000) + "\ntest_log_write " + nested(200) + "\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto l = test::lines(r.out);
  ASSERT_EQ(l.size(), 2u) << r.out;
  EXPECT_EQ(l[0], R"({"id":1,"ok":false,"value":"tamrisk-invoke: bad JSON"})");
  EXPECT_EQ(l[1], R"({"id":2,"ok":true,"value":null})");
}

}  // namespace
}  // namespace tamrisk
