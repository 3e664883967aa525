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
                      InvokeCase{"no_such_command", "{}", 2, R"("Команда no_such_command не найдена")"},
                      // Request and library records refuse a key given twice
                      // anywhere inside them; other arguments keep the last value.
                      InvokeCase{"transfer_begin",
                                 R"({"action":"download","udid":"00008101-000A1B2C3D4E5F60","requests":[{"name":"a",)"
                                 R"("bundleId":"a.b","appStoreId":"1","name":"b"}]})",
                                 1, R"("Команда transfer_begin: неверный аргумент requests: поле name указано дважды")"},
                      InvokeCase{"transfer_begin",
                                 R"({"action":"download","udid":"00008101-000A1B2C3D4E5F60","requests":[{"name":"a",)"
                                 R"("bundleId":"a.b","appStoreId":"1","expectedAccount":{"dsid":"1","dsid":"2"}}]})",
                                 1, R"("Команда transfer_begin: неверный аргумент requests: поле dsid указано дважды")"},
                      InvokeCase{"transfer_begin",
                                 R"({"action":"download","action":"Install","udid":"00008101-000A1B2C3D4E5F60",)"
                                 R"("requests":[{"name":"a","bundleId":"a.b","appStoreId":"1"}]})",
                                 1, R"({"code":"invalid","message":"Выберите телефон и от 1 до 100 приложений."})"},
                      InvokeCase{"library_save_apps",
                                 R"({"apps":[{"bundleId":"a.b","name":"n","version":"1","savedAt":"s",)"
                                 R"("updatedAt":"u","source":"manual","source":"installed"}]})",
                                 1, R"("Команда library_save_apps: неверный аргумент apps: поле source указано дважды")"},
                      InvokeCase{"library_add_versions",
                                 R"({"now":"n","items":[{"bundleId":"a","appStoreId":"1","appStoreId":"2",)"
                                 R"("externalVersionId":"2","version":"3"}]})",
                                 1, R"("Команда library_add_versions: неверный аргумент items: поле appStoreId указано дважды")"}));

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
