#include <gtest/gtest.h>

#include "util/json_reader.hpp"

namespace tamrisk::util {
namespace {

std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
std::string objects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += R"({"a":)";
  return s + "1" + std::string(depth, '}');
}

TEST(JsonReader, BoundsTheNestingDepth) {
  for (const auto& nest : {arrays, objects}) {
    EXPECT_TRUE(parse_json(nest(kMaxJsonDepth)).ok());
    auto deeper = parse_json(nest(kMaxJsonDepth + 1));
    ASSERT_FALSE(deeper.ok());
    EXPECT_NE(deeper.error().find("слишком глубокая вложенность"), std::string::npos) << deeper.error();
    // Far deeper input is refused just as well, without running out of stack.
    EXPECT_FALSE(parse_json(nest(2'000'000)).ok());
  }
}

TEST(JsonReader, RepeatedKeysAsTheLibraryParserOrRefused) {
  const std::string text = R"({"a":1,"b":2,"a":{"c":3}})";
  auto lenient = parse_json(text);
  ASSERT_TRUE(lenient.ok());
  EXPECT_EQ(lenient->dump(), Json::parse(text).dump());
  auto strict = parse_json(text, {.refuse_duplicate_keys = true});
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error(), "строка 1, столбец 16: поле a указано дважды");
}

TEST(JsonReader, NamesEveryRepeatedMemberWhenTheLastIsKept) {
  std::vector<std::string> repeated;
  const std::string text = R"({"a":1,"r":[{"k":1},{"k":{"x":1,"x":2},"k":3}],"a/b~":0,"a/b~":1,"a":2})";
  auto v = parse_json(text, {.repeated_keys = &repeated});
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(v->dump(), Json::parse(text).dump());
  EXPECT_EQ(repeated, (std::vector<std::string>{"/r/1/k/x", "/r/1/k", "/a~1b~0", "/a"}));
  repeated.clear();
  EXPECT_TRUE(parse_json(R"({"a":{"b":1},"c":[{"b":2}]})", {.repeated_keys = &repeated}).ok());
  EXPECT_TRUE(repeated.empty());
}

TEST(JsonReader, RefusesANulByteAnywhere) {
  using namespace std::string_literals;
  for (const std::string& text : {"{\"a\":1}\0"s, "{\"a\":1}\0{\"b\":2}"s, "[1,\0 2]"s, "\"a\0b\""s}) {
    auto r = parse_json(text);
    ASSERT_FALSE(r.ok()) << text.size();
    EXPECT_NE(r.error().find("недопустимый нулевой байт"), std::string::npos) << r.error();
    EXPECT_TRUE(has_nul_byte(text));
  }
  EXPECT_EQ(parse_json(R"(["a\u0000b"])")->at(0).get<std::string>(), std::string("a\0b", 3));
}

TEST(JsonReader, NamesWhereTheTextBreaks) {
  struct Case {
    std::string text;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{"{\"a\":\n  tru}", "строка 2, столбец 6: ошибка синтаксиса JSON"},
                                         {"[1,", "строка 1, столбец 4: неожиданный конец данных"},
                                         {"", "строка 1, столбец 1: неожиданный конец данных"},
                                         {"{} {}", "строка 1, столбец 4: ошибка синтаксиса JSON"}}) {
    auto r = parse_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace tamrisk::util
