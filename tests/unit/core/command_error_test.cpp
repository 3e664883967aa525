#include "core/command_error.hpp"

#include <gtest/gtest.h>

namespace tamrisk::app {
namespace {

struct SerialCase {
  const char* code;
  std::string message;
  const char* wire;
  friend void PrintTo(const SerialCase& c, std::ostream* os) { *os << c.wire; }
};

class Serialised : public ::testing::TestWithParam<SerialCase> {};

TEST_P(Serialised, OneObjectCodeThenMessage) {
  const auto& c = GetParam();
  Json v = command_error_to_invoke_error(CommandError{c.code, c.message});
  EXPECT_EQ(v.dump(), c.wire);
  // Decoding gives the message back intact.
  Json back = Json::parse(v.dump());
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back["code"], c.code);
  EXPECT_EQ(back["message"], c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Serialised,
    ::testing::Values(
        SerialCase{"missing_tool", "Не найден инструмент подключения. Проверьте зависимости в настройках.",
                   R"({"code":"missing_tool","message":"Не найден инструмент подключения. Проверьте зависимости в настройках."})"},
        SerialCase{"busy", "say \"hi\"", R"({"code":"busy","message":"say \"hi\""})"},
        SerialCase{"x", "a\\b", R"({"code":"x","message":"a\\b"})"},
        SerialCase{"x", "line1\nline2\t", R"({"code":"x","message":"line1\nline2\t"})"},
        SerialCase{"x", std::string("nul\0end", 7), R"({"code":"x","message":"nul\u0000end"})"},
        SerialCase{"empty", "", R"({"code":"empty","message":""})"}));

TEST(CommandErrorText, InvalidBytesAreReplacedAndTheCodeKept) {
  Json v = command_error_to_invoke_error(CommandError{"install_failed", "bad \xff byte \xd0"});
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v["code"], "install_failed");
  EXPECT_EQ(v["message"], "bad \xEF\xBF\xBD byte \xEF\xBF\xBD");
}

}  // namespace
}  // namespace tamrisk::app
