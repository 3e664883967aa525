#include "shell/bridge_protocol.hpp"

#include <gtest/gtest.h>

namespace tamrisk::shell {
namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";

TEST(PageMessage, OnlyTheTokenOpensTheMessage) {
  struct Case {
    const char* what;
    std::string text;
    bool opens;
  };
  const std::string big_args(kMaxPageMessageBytes - kToken.size() - 20, 'a');
  const Case cases[] = {
      {"the page's call", kToken + R"({"kind":"invoke","cmd":"x"})", true},
      {"just at the size limit", kToken + R"({"a":")" + big_args + std::string(12, 'a') + R"("})", true},
      {"over the size limit", kToken + R"({"a":")" + big_args + std::string(13, 'a') + R"("})", false},
      {"another token", "f123456789abcdef0123456789abcdef" R"({"kind":"invoke"})", false},
      {"the token inside the JSON", R"({"token":")" + kToken + R"(","kind":"invoke"})", false},
      {"a shorter token", kToken.substr(0, 31) + "{}", false},
      {"only the token", kToken, false},
      {"not JSON after the token", kToken + "not json", false},
      {"not an object", kToken + "[1,2]", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(open_page_message(c.text, kToken).has_value(), c.opens) << c.what;
  EXPECT_FALSE(open_page_message("{}", "").has_value()) << "a window without a token admits nothing";
  EXPECT_EQ((*open_page_message(kToken + R"({"cmd":"list_apps"})", kToken))["cmd"], "list_apps");
}

TEST(PageMessage, RepeatedKeysOfTheArgumentsAreNamedForTheirRecords) {
  std::vector<std::string> repeated;
  const auto m = open_page_message(
      kToken + R"({"kind":"invoke","cmd":"a","cmd":"transfer_begin","args":{"action":"x","requests":[{"name":"a",)"
               R"("name":"b"}],"action":"download"}})",
      kToken, &repeated);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["cmd"], "transfer_begin");
  EXPECT_EQ((*m)["args"]["requests"][0]["name"], "b");
  EXPECT_EQ(repeated_within(repeated, "args"), (std::vector<std::string>{"/requests/0/name", "/action"}));
  EXPECT_TRUE(repeated_within(repeated, "arg").empty());
}

TEST(PageListeners, KeptPerPageLoad) {
  PageListeners l;
  l.listen("old", "device-connection-changed", 1);
  l.listen("old", "device-connection-changed", 2);
  l.listen("new", "device-connection-changed", 1);
  l.listen("new", "app-update-ready", 2);
  using Ids = std::map<std::string, std::vector<std::int64_t>>;
  EXPECT_EQ(l.of("device-connection-changed"), (Ids{{"new", {1}}, {"old", {1, 2}}}));
  l.unlisten("new", "device-connection-changed", 1);
  l.unlisten("new", "device-connection-changed", 7);  // never listened
  EXPECT_EQ(l.of("device-connection-changed"), (Ids{{"old", {1, 2}}}));
  EXPECT_EQ(l.of("app-update-ready"), (Ids{{"new", {2}}}));
  l.clear();
  EXPECT_TRUE(l.empty());
  EXPECT_TRUE(l.of("app-update-ready").empty());
}

}  // namespace
}  // namespace tamrisk::shell
