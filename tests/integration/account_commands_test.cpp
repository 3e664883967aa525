// The account commands as the front end reaches them: the command-line tool in
// a bundle whose tools folder holds the bundled App Store client, serving a
// store made here.
#include <gtest/gtest.h>

#include <string>

#include "core/email.hpp"
#include "support/appstore.hpp"

namespace tamrisk::test {
namespace {

class AccountCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.write(Json{{"accounts", Json::array({AppStoreFolder::account()})},
                       {"apps", Json::array({AppStoreFolder::app()})}});
  }
  RunResult invoke(const std::string& name, const std::string& args = "{}") {
    return run_program(bundle_.executable, {name, args}, {"XDG_DATA_HOME=" + data_home().string()});
  }
  fs::path data_home() const { return folder_.root() / "data"; }
  fs::path app_data() const { return data_home() / "app.tamrisk.desktop"; }

  AppStoreFolder folder_;
  Bundle bundle_ = invoke_bundle_with_client(folder_.root() / "bundle");
};

TEST_F(AccountCommands, AppleAccountAnswersTheSignedInAccount) {
  auto out = invoke("apple_account");
  ASSERT_EQ(out.exit_code, 0) << out.out << out.err;
  EXPECT_EQ(out.out, R"({"available":false,"email":null,"dsid":null,"emailHash":null})" "\n");

  folder_.sign_in("anna@example.com", "secret", "123456");
  auto in = invoke("apple_account");
  ASSERT_EQ(in.exit_code, 0) << in.out << in.err;
  EXPECT_EQ(in.out, R"({"available":true,"email":"anna@example.com","dsid":"1234567","emailHash":")" +
                        *util::email_hash("anna@example.com") + R"(","storefront":"ru"})" "\n");
}

TEST_F(AccountCommands, APersonalSessionEndsWithASignOut) {
  folder_.sign_in("anna@example.com", "secret", "123456");
  // One process: the personal-mode flag lives in memory between the commands.
  auto r = run_program(bundle_.executable, {"-"}, {"XDG_DATA_HOME=" + data_home().string()},
                       "set_account_mode {\"mode\":\"personal\",\"keepLogin\":false}\n"
                       "set_logout_preference {\"keepLogin\":true}\n"
                       "set_logout_preference {\"keepLogin\":false}\n"
                       "set_account_mode {\"mode\":\"service\",\"keepLogin\":false}\n"
                       "apple_account {}\n"
                       "set_account_mode {\"mode\":\"personal\",\"keepLogin\":true}\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto answers = lines(r.out);
  ASSERT_EQ(answers.size(), 6u) << r.out;
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(Json::parse(answers[i])["value"], nullptr) << answers[i];
  EXPECT_EQ(Json::parse(answers[4])["value"]["available"], false) << answers[4];
  EXPECT_EQ(read_file(app_data() / "personal-session.pending"), "personal-keep-login");

  // A later start finds the session left open and ends it without a sign-out.
  folder_.sign_in("anna@example.com", "secret", "123456");
  write_file(app_data() / "PersonalDownloads" / "u1" / "123.ipa", "x");
  auto cleanup = invoke("cleanup_personal_downloads");
  ASSERT_EQ(cleanup.exit_code, 0) << cleanup.out << cleanup.err;
  EXPECT_FALSE(fs::exists(app_data() / "PersonalDownloads"));
  EXPECT_FALSE(fs::exists(app_data() / "personal-session.pending"));
  EXPECT_EQ(Json::parse(invoke("apple_account").out)["available"], true);

  auto logout = invoke("apple_logout", R"({"deletePackages":false})");
  EXPECT_EQ(logout.out, "null\n") << logout.err;
  EXPECT_EQ(Json::parse(invoke("apple_account").out)["available"], false);
}

TEST_F(AccountCommands, AClientInAWritableFolderIsNotRun) {
  // It would receive the Apple ID password: a folder others can write to is
  // passed over by the lookup, so there is no client at all.
  fs::permissions(bundle_.tools_bin(), fs::perms(0777));
  auto r = invoke("apple_account");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, R"({"code":"missing_tool","message":"Скачивание недоступно. Переустановите приложение."})" "\n");
}

}  // namespace
}  // namespace tamrisk::test
