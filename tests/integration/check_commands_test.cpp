// version_check and purchase_check as the front end reaches them: the
// command-line tool in a bundle whose tools folder holds the bundled App Store
// client, serving a store made here.
#include <gtest/gtest.h>

#include "support/appstore.hpp"

namespace tamrisk::test {
namespace {

Json app_with(const std::string& id, const std::string& field, const Json& value) {
  Json app = AppStoreFolder::app(id, "com.example.app" + id);
  app[field] = value;
  return app;
}

class CheckCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.write(Json{{"accounts", Json::array({AppStoreFolder::account()})},
                       {"apps", Json::array({AppStoreFolder::app("123"),
                                             app_with("200", "licensed", Json::array({"boris@example.com"})),
                                             app_with("300", "failure", "rate_limit"),
                                             app_with("400", "failure", "network")})}});
  }
  // Answers of one process, one line each.
  std::vector<std::string> invoke(const std::string& script) {
    const auto r = run_program(bundle_.executable, {"-"}, {"XDG_DATA_HOME=" + (folder_.root() / "data").string()},
                               script);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return lines(r.out);
  }

  AppStoreFolder folder_;
  Bundle bundle_ = invoke_bundle_with_client(folder_.root() / "bundle");
};

std::string stop(const std::string& code, const std::string& message) {
  return Json::array({code, message}).dump();
}

TEST_F(CheckCommands, AnswerTheirFourStatusesFromTheBundledClient) {
  const auto out = invoke("purchase_check {\"appStoreId\":\"123\"}\n");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], R"({"id":1,"ok":true,"value":{"status":"stop","stop":)" +
                        stop("apple_login", "Войдите в Apple ID, чтобы проверить доступность.") + "}}");

  folder_.sign_in("anna@example.com", "secret", "123456");
  const auto l = invoke(
      "version_check {\"appStoreId\":\"123\",\"externalVersionId\":\"0845\"}\n"
      "version_check {\"appStoreId\":\"123\",\"externalVersionId\":\"999\"}\n"
      "purchase_check {\"appStoreId\":\"123\"}\n"
      "purchase_check {\"appStoreId\":\"200\"}\n"
      "purchase_check {\"appStoreId\":\"300\"}\n"
      "purchase_check {\"appStoreId\":\"400\"}\n"
      "purchase_check {\"appStoreId\":\"0000\"}\n"
      "version_check {\"appStoreId\":\"0\",\"externalVersionId\":\"845\"}\n"
      "purchase_check {\"appStoreId\":123}\n");
  ASSERT_EQ(l.size(), 9u);
  EXPECT_EQ(l[0], R"({"id":1,"ok":true,"value":{"status":"available","version":"1.0","stop":null}})");
  EXPECT_EQ(l[1], R"({"id":2,"ok":true,"value":{"status":"unavailable","version":null,"stop":null}})");
  EXPECT_EQ(l[2], R"({"id":3,"ok":true,"value":{"status":"available","stop":null}})");
  EXPECT_EQ(l[3], R"({"id":4,"ok":true,"value":{"status":"unavailable","stop":null}})");
  EXPECT_EQ(l[4], R"({"id":5,"ok":true,"value":{"status":"stop","stop":)" +
                      stop("rate", "Apple ограничила частоту запросов. Проверенное сохранено, продолжите позже.") +
                      "}}");
  EXPECT_EQ(l[5], R"({"id":6,"ok":true,"value":{"status":"stop","stop":)" +
                      stop("network", "Нет связи с Apple. Проверенное сохранено, проверьте интернет и продолжите.") +
                      "}}");
  EXPECT_EQ(l[6], R"({"id":7,"ok":true,"value":{"status":"unknown","stop":null}})") << "zeros only are asked for";
  EXPECT_EQ(l[7], R"({"id":8,"ok":false,"value":{"code":"invalid","message":"У версии нет данных App Store — проверить нельзя."}})");
  EXPECT_TRUE(l[8].starts_with(R"({"id":9,"ok":false,"value":")")) << l[8] << ": refused by the command bridge";
}

}  // namespace
}  // namespace tamrisk::test
