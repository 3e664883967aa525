// Account modes, the personal session's clean-up and sign-out, against the
// bundled client serving a store made here. Each runner call is logged, so a
// test can tell which client runs happened.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/auth.hpp"
#include "account/modes.hpp"
#include "support/appstore.hpp"

namespace tamrisk::downloads {
namespace {

using test::AppStoreFolder;
namespace fs = std::filesystem;

class AccountModes : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = Json{{"accounts", Json::array({AppStoreFolder::account(), AppStoreFolder::account("bob@example.com")})}};
    folder_.write(store_);
  }
  IpatoolRunner runner() {
    return [this](const std::vector<std::string>& args) {
      std::string joined;
      for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
      calls_.push_back(joined);
      return run_ipatool_at(test::ipatool_path(), args);
    };
  }
  bool signed_in() {
    auto a = account_status(runner());
    return a && a->available;
  }
  fs::path marker() const { return data_ / "personal-session.pending"; }
  fs::path temp_apps() const { return data_ / "PersonalDownloads"; }
  void put_package(const std::string& id, const std::string& account) {
    const auto dir = data_ / "Downloads" / "f1";
    test::write_file(dir / (id + ".ipa"), "12345");
    test::write_file(dir / (id + ".json"), Json({{"accountEmail", account},
                                                  {"appStoreId", id},
                                                  {"bundleId", "com.example.a" + id},
                                                  {"bytes", 5},
                                                  {"name", "App " + id},
                                                  {"verified", true},
                                                  {"version", "1.0"}})
                                                .dump(2));
  }

  AppStoreFolder folder_;
  Json store_;
  fs::path data_ = folder_.root() / "data";
  DownloadControl state_;
  std::vector<std::string> calls_;
};

TEST_F(AccountModes, PersonalModeWritesTheMarkerExactly) {
  ASSERT_TRUE(set_account_mode(data_, state_, "personal", false, runner()));
  EXPECT_EQ(test::read_file(marker()), "personal");
  EXPECT_TRUE(state_.personal_mode.load());
  ASSERT_TRUE(set_account_mode(data_, state_, "personal", true, runner()));
  EXPECT_EQ(test::read_file(marker()), "personal-keep-login");
  EXPECT_FALSE(fs::exists(data_ / "personal-session.preference.tmp"));
  EXPECT_FALSE(fs::exists(temp_apps()));  // made by download preparation, not here
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(state_.operation_running->load());
}

TEST_F(AccountModes, OnlyTheExactModeNamesAreAccepted) {
  state_.transfer_open = true;
  for (const char* mode : {"Personal", "SERVICE", "", "personal "}) {
    auto r = set_account_mode(data_, state_, mode, false, runner());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), app::CommandError("mode", "Неизвестный тип аккаунта.")) << mode;
  }
  EXPECT_EQ(set_account_mode(data_, state_, "personal", false, runner()).error().code, "busy");
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(AccountModes, TheDownloadFolderIsForgottenOnlyWhenTheModeChanges) {
  ASSERT_TRUE(set_account_mode(data_, state_, "personal", true, runner()));
  state_.folder = data_ / "PersonalDownloads" / "x";
  ASSERT_TRUE(set_account_mode(data_, state_, "personal", true, runner()));
  EXPECT_TRUE(state_.folder);
  ASSERT_TRUE(set_account_mode(data_, state_, "service", false, runner()));
  EXPECT_FALSE(state_.folder);
  EXPECT_FALSE(state_.personal_mode.load());
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(AccountModes, AMarkerThatCannotBeWrittenFailsThePersonalMode) {
  test::write_file(data_, "a file where the application's folder belongs");
  auto r = set_account_mode(data_, state_, "personal", false, runner());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), app::CommandError("folder", "Не удалось подготовить личный сеанс."));
  EXPECT_FALSE(state_.personal_mode.load());
  auto none = set_account_mode(std::nullopt, state_, "personal", false, runner());
  EXPECT_EQ(none.error(), app::CommandError("folder", "Не удалось определить папку приложения."));
}

TEST_F(AccountModes, CleanupWithoutASessionRunsNoClient) {
  ASSERT_TRUE(cleanup_personal(data_, state_, runner()));
  EXPECT_TRUE(calls_.empty());
  EXPECT_FALSE(state_.stop.load());
}

TEST_F(AccountModes, CleanupFollowsTheMarker) {
  const struct {
    std::string marker;
    bool signed_in_before;
    std::vector<std::string> calls;
  } cases[] = {
      {"personal-keep-login", true, {}},
      {"personal", true, {"auth info", "auth revoke"}},
      {"personal\n", true, {"auth info", "auth revoke"}},  // only the exact texts keep the sign-in
      {"", true, {"auth info", "auth revoke"}},
      {"personal", false, {"auth info"}},  // already signed out: nothing to revoke
  };
  for (const auto& c : cases) {
    calls_.clear();
    fs::remove_all(folder_.sap());
    if (c.signed_in_before) folder_.sign_in("anna@example.com", "secret", "123456");
    test::write_file(marker(), c.marker);
    test::write_file(temp_apps() / "f" / "1.ipa", "x");
    state_.folder = temp_apps() / "f";
    auto r = cleanup_personal(data_, state_, runner());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(calls_, c.calls) << c.marker;
    EXPECT_FALSE(fs::exists(temp_apps()));
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_FALSE(state_.folder);
    EXPECT_TRUE(state_.stop.load());
    EXPECT_EQ(signed_in(), c.marker == "personal-keep-login") << c.marker;
  }
}

TEST_F(AccountModes, AFailedSignOutKeepsTheSessionForTheNextCleanup) {
  folder_.sign_in("anna@example.com", "secret", "123456");
  test::write_file(marker(), "personal");
  test::write_file(temp_apps() / "1.ipa", "x");
  store_["revokeFails"] = true;
  folder_.write(store_);
  auto revoke = cleanup_personal(data_, state_, runner());
  EXPECT_EQ(revoke.error(), app::CommandError("cleanup", "Не удалось выйти из личного аккаунта. Повторите очистку."));
  store_.erase("revokeFails");
  store_["authInfo"] = "keychain";
  folder_.write(store_);
  auto info = cleanup_personal(data_, state_, runner());
  EXPECT_EQ(info.error().message,
            "Не удалось проверить выход из личного аккаунта. Разрешите доступ к связке ключей и повторите очистку.");
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_TRUE(fs::exists(temp_apps() / "1.ipa"));
}

TEST_F(AccountModes, LogoutPreferenceRewritesAnOpenSessionOnly) {
  auth::AuthControl auth;
  ASSERT_TRUE(auth::AuthControl::set_logout_preference(true, data_, auth, state_));
  EXPECT_FALSE(fs::exists(data_));  // no marker: nothing is created

  test::write_file(marker(), "personal");
  ASSERT_TRUE(auth::AuthControl::set_logout_preference(true, data_, auth, state_));
  EXPECT_EQ(test::read_file(marker()), "personal-keep-login");
  EXPECT_EQ(std::distance(fs::directory_iterator(data_), fs::directory_iterator()), 1);

  // Another operation forbids the change; a running sign-in (which holds the
  // operation flag itself) does not.
  state_.operation_running->store(true);
  auto busy = auth::AuthControl::set_logout_preference(false, data_, auth, state_);
  EXPECT_EQ(busy.error(), app::CommandError("busy", "Выбор выхода можно изменить после завершения операции."));
  auth.phase = "code";
  ASSERT_TRUE(auth::AuthControl::set_logout_preference(false, data_, auth, state_));
  EXPECT_EQ(test::read_file(marker()), "personal");

  // A rewrite that fails leaves the old marker.
  fs::create_directories(data_ / "personal-session.preference.tmp" / "x");
  auto failed = auth::AuthControl::set_logout_preference(true, data_, auth, state_);
  EXPECT_EQ(failed.error(), app::CommandError("preference", "Не удалось сохранить выбор выхода. Попробуйте ещё раз."));
  EXPECT_EQ(test::read_file(marker()), "personal");
}

TEST_F(AccountModes, LogoutDeletesTheSignedInAccountsPackagesOnly) {
  put_package("123", "anna@example.com");
  put_package("456", "bob@example.com");
  folder_.sign_in("anna@example.com", "secret", "123456");
  ASSERT_TRUE(apple_logout(data_, state_, true, runner()));
  EXPECT_FALSE(fs::exists(data_ / "Downloads" / "f1" / "123.ipa"));
  EXPECT_TRUE(fs::exists(data_ / "Downloads" / "f1" / "456.ipa"));
  EXPECT_FALSE(signed_in());
  EXPECT_FALSE(state_.operation_running->load());

  // Signed out already: nothing is deleted.
  auto gone = apple_logout(data_, state_, true, runner());
  EXPECT_EQ(gone.error(), app::CommandError("account", "Вход уже не действует. Файлы не удалены."));
  EXPECT_TRUE(fs::exists(data_ / "Downloads" / "f1" / "456.ipa"));
}

TEST_F(AccountModes, LogoutWithoutDeletingOnlySignsOut) {
  folder_.sign_in("bob@example.com", "secret", "123456");
  put_package("456", "bob@example.com");
  calls_.clear();
  ASSERT_TRUE(apple_logout(data_, state_, false, runner()));
  EXPECT_EQ(calls_, std::vector<std::string>{"auth revoke"});
  EXPECT_TRUE(fs::exists(data_ / "Downloads" / "f1" / "456.ipa"));

  store_["revokeFails"] = true;
  folder_.write(store_);
  EXPECT_EQ(apple_logout(data_, state_, false, runner()).error(),
            app::CommandError("logout", "Не удалось удалить сохранённый вход. Попробуйте ещё раз."));
  state_.operation_running->store(true);  // a sign-in or a download runs
  EXPECT_EQ(apple_logout(data_, state_, false, runner()).error(),
            app::CommandError("busy", "Дождитесь завершения переноса."));
  EXPECT_TRUE(state_.operation_running->load());  // not given back by the refusal
}

}  // namespace
}  // namespace tamrisk::downloads
