// The sign-in and preparation commands as the front end calls them.
#include <gtest/gtest.h>

#include "account/auth_session.hpp"
#include "account/login_prepare.hpp"
#include "core/dispatcher.hpp"
#include "downloads/downloads.hpp"
#include "shell/headless_app.hpp"

namespace tamrisk::auth {
namespace {

class SignInCommands : public ::testing::Test {
 protected:
  SignInCommands() {
    app_.states().manage(auth_);
    app_.states().manage(downloads_);
    app_.states().manage(prepare_);
    dispatcher_.add(login_commands());
    dispatcher_.add(login_prepare::prepare_commands());
  }
  shell::Reply call(const std::string& name, Json args = Json::object()) {
    shell::Reply out;
    EXPECT_TRUE(dispatcher_.invoke({name, std::move(args), [&](shell::Reply r) { out = std::move(r); }}));
    return out;
  }
  shell::HeadlessApp app_{nullptr};
  std::shared_ptr<AuthControl> auth_ = std::make_shared<AuthControl>();
  std::shared_ptr<downloads::DownloadControl> downloads_ = std::make_shared<downloads::DownloadControl>();
  std::shared_ptr<login_prepare::PrepareControl> prepare_ = std::make_shared<login_prepare::PrepareControl>();
  app::Dispatcher dispatcher_{app_};
};

TEST_F(SignInCommands, AnswerInTheirFixedShapes) {
  auto status = call("apple_login_status");
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.value.dump(), R"({"sessionId":0,"phase":"idle","message":"","reason":null})");
  EXPECT_EQ(call("apple_login_diagnostics").value, Json(""));

  // No client beside this test program: the lookup finds none.
  auto begin = call("apple_login_begin");
  EXPECT_FALSE(begin.ok);
  EXPECT_EQ(begin.value.dump(),
            R"({"code":"missing_tool","message":"Вход в аккаунт недоступен. Переустановите приложение."})");
  EXPECT_FALSE(downloads_->operation_running->load());

  auto input = call("apple_login_input", Json{{"sessionId", 0}, {"value", "x"}});
  EXPECT_FALSE(input.ok);
  EXPECT_EQ(input.value["code"], "auth_input");

  EXPECT_EQ(call("login_prepare_status").value.dump(),
            R"({"state":"running","done":0,"total":0,"attempt":0,"retryIn":0,"reason":null})");
}

}  // namespace
}  // namespace tamrisk::auth
