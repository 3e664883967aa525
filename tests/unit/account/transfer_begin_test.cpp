// The transfer start: argument checks, and which saved packages an
// installation may take under the account rules.
#include <gtest/gtest.h>

#include "account/downloads_queue.hpp"
#include "account/downloads_transfer.hpp"
#include "support/test_support.hpp"

namespace tamrisk::downloads {
namespace {

namespace fs = std::filesystem;

const std::string kUdid = "00008101-000A1B2C3D4E5F60";

DownloadRequest request(std::string id = "123", std::optional<std::string> external = std::nullopt) {
  DownloadRequest r;
  r.name = "Example";
  r.bundle_id = "com.example.a" + id;
  r.app_store_id = std::move(id);
  r.external_version_id = std::move(external);
  return r;
}

class TransferBegin : public ::testing::Test {
 protected:
  IpatoolRunner runner() {
    return [this](const std::vector<std::string>&) -> app::CmdResult<ToolOutput> {
      if (email_.empty()) return ToolOutput{false, R"({"error":"failed to get account: failed to get item: The specified item could not be found in the keyring"})"};
      return ToolOutput{true, R"({"email":")" + email_ + R"(","directoryServicesIdentifier":"1234567"})"};
    };
  }
  void put(const fs::path& dir, const std::string& id, std::optional<std::string> account,
           std::optional<std::string> external = std::nullopt) {
    test::write_file(dir / (id + ".ipa"), "12345");
    Json s = {{"appStoreId", id}, {"bundleId", "com.example.a" + id}, {"bytes", 5}, {"name", "App"},
              {"verified", true}, {"version", "1.0"}};
    if (account) s["accountEmail"] = *account;
    if (external) s["externalVersionId"] = *external;
    test::write_file(dir / (id + ".json"), s.dump(2));
  }
  fs::path open(PrepareArgs args = {}) {
    auto f = prepare_downloads(data_, state_, args, {}, runner());
    if (!f) throw std::runtime_error(f.error().message);
    return *f;
  }
  app::CmdResult<std::string> begin(const std::string& action, std::vector<DownloadRequest> rs,
                                    const std::string& udid = kUdid) {
    return transfer_begin(data_, state_, action, udid, rs, runner());
  }

  test::TempFolder home_;
  fs::path data_ = home_ / "data";
  DownloadControl state_;
  std::string email_ = "anna@example.com";
};

TEST_F(TransferBegin, RefusesBadArguments) {
  const std::string invalid = "Выберите телефон и от 1 до 100 приложений.";
  EXPECT_EQ(begin("Install", {request()}).error(), app::CommandError("invalid", invalid));
  EXPECT_EQ(begin("download", {request()}, kUdid.substr(1)).error().message, invalid);
  EXPECT_EQ(begin("download", {request()}, "00008101:000A1B2C3D4E5F60").error().message, invalid);
  EXPECT_EQ(begin("download", {}).error().message, invalid);
  EXPECT_EQ(begin("download", std::vector<DownloadRequest>(101, request())).error().message, invalid);
  EXPECT_EQ(begin("download", {request(), request("")}).error().message, "У приложения отсутствует App Store ID.");
  EXPECT_EQ(begin("download", {request("0")}).error().message, "Некорректные данные приложения или версии.");
  EXPECT_EQ(begin("download", {request("12", "000")}).error().message, "Некорректные данные приложения или версии.");
  // Leading zeros, and an empty version id that asks for the latest version.
  EXPECT_TRUE(begin("download", {request("0123"), request("00"), request("123", "")}));
  auto ok = begin("download", std::vector<DownloadRequest>(100, request()));
  ASSERT_TRUE(ok);  // no queue is needed to start downloads
  EXPECT_EQ(ok->size(), 36u);
  EXPECT_EQ(begin("install", {request()}).error().code, "account");
}

TEST_F(TransferBegin, InstallsFromTheQueueFolderOrTheQueueAccount) {
  const fs::path dir = open();
  put(dir, "1", "anna@example.com");
  put(dir, "2", std::nullopt);
  put(dir, "0123", "anna@example.com");
  put(data_ / "Downloads" / "older", "3", " ANNA@example.com");
  put(data_ / "Downloads" / "older", "4", "bob@example.com");
  EXPECT_TRUE(begin("install", {request("1"), request("3"), request("0123"), request("0123", "")}));
  EXPECT_EQ(*package_for_install(data_, state_, request("0123"), runner()), dir / "0123.ipa");
  EXPECT_EQ(*package_for_install(data_, state_, request("1"), runner()), dir / "1.ipa");
  EXPECT_EQ(*package_for_install(data_, state_, request("3"), runner()), data_ / "Downloads" / "older" / "3.ipa");
  for (const char* id : {"2", "4"}) EXPECT_EQ(begin("install", {request(id)}).error().code, "package_account") << id;
  EXPECT_EQ(begin("install", {request("1", "845")}).error().code, "package_account");  // no such version saved

  // In personal mode a package of the queue's folder without an Apple ID serves.
  state_.personal_mode = true;
  EXPECT_TRUE(begin("install", {request("2")}));
}

TEST_F(TransferBegin, SavedPackagesOfAChosenAppleId) {
  put(data_ / "Downloads" / "f", "5", "bob@example.com", "845");
  PrepareArgs saved;
  saved.use_saved = true;
  saved.saved_account = "bob@example.com";
  open(saved);
  EXPECT_TRUE(begin("install", {request("5"), request("5", "845")}));
  auto other_version = begin("install", {request("5", "846")});
  EXPECT_EQ(other_version.error(),
            app::CommandError("package_account",
                              "Сохранённый файл этого приложения не найден. Войдите в Apple ID, чтобы скачать его."));
  email_ = "carol@example.com";
  EXPECT_EQ(begin("install", {request("5")}).error().code, "account_changed");
}

}  // namespace
}  // namespace tamrisk::downloads
