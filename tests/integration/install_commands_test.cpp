#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "util/json.hpp"

namespace tamrisk {
namespace {

namespace fs = std::filesystem;

// The saved packages, counters and download state as the front end reaches
// them: through the command-line tool that runs the dispatcher.
class InstallCommands : public ::testing::Test {
 protected:
  test::RunResult invoke(const std::string& name, const std::string& args = "{}") {
    return test::run_program(TAMRISK_INVOKE_PATH, {name, args}, {"XDG_DATA_HOME=" + home_.path().string()});
  }
  void put_package(const std::string& folder, const std::string& id, const std::string& account) {
    const auto dir = data_ / "Downloads" / folder;
    test::write_file(dir / (id + ".ipa"), "12345");
    Json s = Json::object();
    s["accountEmail"] = account;
    s["appStoreId"] = id;
    s["bundleId"] = "com.example.a" + id;
    s["bytes"] = 5;
    s["name"] = "App " + id;
    s["verified"] = true;
    s["version"] = "1.0";
    test::write_file(dir / (id + ".json"), s.dump(2));
  }

  test::TempFolder home_;
  fs::path data_ = home_ / "app.tamrisk.desktop";
};

TEST_F(InstallCommands, ListAndDeleteSavedPackages) {
  auto empty = invoke("list_install_packages");
  EXPECT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(empty.out, "[]\n");

  put_package("f1", "123", "anna@example.com");
  put_package("f2", "456", "bob@example.com");
  auto listed = invoke("list_install_packages");
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const auto list = Json::parse(listed.out);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].dump().find(R"({"name":"App )"), 0u);
  EXPECT_NE(listed.out.find(R"({"name":"App 123","bundleId":"com.example.a123","appStoreId":"123","version":"1.0",)"
                            R"("externalVersionId":null,"accountEmail":"anna@example.com","bytes":5})"),
            std::string::npos)
      << listed.out;

  auto bad = invoke("delete_install_packages", R"({"bundleId":"com/x","appStoreId":"123","account":null})");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, R"({"code":"invalid","message":"Неверный идентификатор приложения."})" "\n");

  auto deleted = invoke("delete_install_packages",
                        R"({"bundleId":"com.example.a123","appStoreId":"123","account":" ANNA@example.com "})");
  ASSERT_EQ(deleted.exit_code, 0) << deleted.err;
  EXPECT_EQ(Json::parse(deleted.out).size(), 1u);
  EXPECT_EQ(Json::parse(deleted.out)[0]["appStoreId"], "456");
  EXPECT_FALSE(fs::exists(data_ / "Downloads" / "f1"));

  auto missing = invoke("delete_install_packages", R"({"bundleId":"com.example.a456","appStoreId":"456"})");
  EXPECT_EQ(missing.exit_code, 0) << missing.out;  // a missing account reads as null: every package goes
  EXPECT_EQ(missing.out, "[]\n");
}

TEST_F(InstallCommands, InstallationCountsAnswerTheFileOrItsFaultAsText) {
  auto none = invoke("installation_counts");
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "{}\n");
  test::write_file(data_ / "installation-counts.json", "{\n  \"10\": 1,\n  \"9\": 3\n}");
  auto some = invoke("installation_counts");
  EXPECT_EQ(some.out, R"({"10":1,"9":3})" "\n");
  test::write_file(data_ / "installation-counts.json", "{\"0123\": 1}");
  auto bad = invoke("installation_counts");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "\"Некорректный App Store ID для счётчика установок\"\n");
}

TEST_F(InstallCommands, DownloadStateAndStopCommands) {
  auto progress = invoke("download_progress");
  EXPECT_EQ(progress.exit_code, 0);
  EXPECT_EQ(progress.out,
            R"({"appStoreId":"","phase":"","bytes":0,"totalBytes":null,"percent":null,"speedBytesPerSecond":0.0,)"
            R"("elapsedSeconds":0,"secondsSinceProgress":0})" "\n");
  // One process: the stop requests answer null and do not disturb the state.
  auto script = test::run_program(TAMRISK_INVOKE_PATH, {"-"}, {"XDG_DATA_HOME=" + home_.path().string()},
                                  "cancel_downloads {}\ncancel_installation {}\nprepare_installation {}\n"
                                  "download_progress {}\n");
  EXPECT_EQ(script.exit_code, 0) << script.err;
  const auto l = test::lines(script.out);
  ASSERT_EQ(l.size(), 4u) << script.out;
  EXPECT_EQ(l[0], R"({"id":1,"ok":true,"value":null})");
  EXPECT_EQ(l[1], R"({"id":2,"ok":true,"value":null})");
  EXPECT_EQ(l[2], R"({"id":3,"ok":true,"value":null})");
  EXPECT_EQ(l[3].find(R"({"id":4,"ok":true,"value":{"appStoreId":"")"), 0u);
}

}  // namespace
}  // namespace tamrisk
