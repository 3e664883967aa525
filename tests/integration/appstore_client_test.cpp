// The bundled App Store client, run as the application runs it: sign-in under
// a terminal, the account answer, sign-out, preparation, version look-ups and
// downloads whose packages pass the application's own package check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "account/downloads.hpp"
#include "account/downloads_verify.hpp"
#include "support/appstore.hpp"

namespace tamrisk::test {
namespace {


unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class AppStoreClient : public ::testing::Test {
 protected:
  void SetUp() override { folder.write(Json{{"accounts", Json::array({AppStoreFolder::account()})},
                                            {"apps", Json::array({AppStoreFolder::app()})}}); }
  AppStoreFolder folder;
};

TEST_F(AppStoreClient, SignsInAnswersTheAccountAndSignsOut) {
  auto before = client({"auth", "info"});
  EXPECT_NE(before.exit_code, 0);
  EXPECT_EQ(last_json_line(before.err)["error"],
            "failed to get account: failed to get item: The specified item could not be found in the keyring");

  folder.sign_in("anna@example.com", "secret", "123456");
  // The sign-in data is private: folders 0700, files 0600.
  EXPECT_EQ(mode_of(folder.sap()), 0700u);
  EXPECT_EQ(mode_of(folder.sap().parent_path()), 0700u);
  for (const auto& e : fs::directory_iterator(folder.sap())) EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();

  auto info = client({"auth", "info"});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  const Json account = last_json_line(info.out);
  EXPECT_EQ(account["email"], "anna@example.com");
  EXPECT_EQ(account["directoryServicesIdentifier"], "0001234567");
  EXPECT_EQ(account["storeFront"], "143469-16,32");

  auto revoke = client({"auth", "revoke"});
  EXPECT_EQ(revoke.exit_code, 0) << revoke.err;
  EXPECT_NE(client({"auth", "info"}).exit_code, 0);
}

TEST_F(AppStoreClient, SignInRefusalsNameTheirReasonAfterError) {
  Json locked = AppStoreFolder::account("locked@example.com");
  locked["loginFailure"] = "locked";
  Json limited = AppStoreFolder::account("limited@example.com");
  limited["loginFailure"] = "rate_limit";
  folder.write(Json{{"accounts", Json::array({AppStoreFolder::account(), locked, limited})}});
  for (const auto& c : sign_in_refusals()) {
    const SignInRun s = run_sign_in(c.email, c.password, c.code);
    EXPECT_NE(s.exit_code, 0) << c.email;
    EXPECT_NE(failure_reason(s.output).find(c.phrase), std::string::npos) << s.output;
    // The password never shows on the terminal.
    if (c.password == "secret") {
      EXPECT_EQ(s.output.find("secret"), std::string::npos);
    }
    EXPECT_NE(client({"auth", "info"}).exit_code, 0) << "signed in after a refusal: " << c.email;
  }
}

TEST_F(AppStoreClient, PreparationFailsAsOftenAsTheStoreSays) {
  folder.write(Json{{"prepare", Json{{"failures", 2}, {"error", "disk"}, {"total", 400}}}});
  for (int run = 1; run <= 3; ++run) {
    auto r = client({"prepare"}, false);
    const Json last = last_json_line(r.out);
    if (run < 3) {
      EXPECT_NE(r.exit_code, 0);
      EXPECT_EQ(last, Json({{"error", "disk"}})) << r.out;
    } else {
      EXPECT_EQ(r.exit_code, 0);
      EXPECT_EQ(last, Json({{"ready", true}})) << r.out;
      EXPECT_NE(r.out.find(R"({"done":400,"total":400})"), std::string::npos) << r.out;
    }
  }
}

TEST_F(AppStoreClient, AnswersVersionQuestions) {
  folder.sign_in("anna@example.com", "secret", "123456");
  auto list = client({"list-versions", "--app-id", "123", "--platform", "iphone"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(last_json_line(list.out)["externalVersionIdentifiers"], Json::array({"845", "846"}));

  auto meta = client({"get-version-metadata", "--app-id", "123", "--external-version-id", "0845"});
  ASSERT_EQ(meta.exit_code, 0) << meta.err;
  EXPECT_EQ(last_json_line(meta.out)["displayVersion"], "1.0");

  auto gone = client({"get-version-metadata", "--app-id", "123", "--external-version-id", "9"});
  EXPECT_NE(gone.exit_code, 0);
  EXPECT_NE(last_json_line(gone.err)["error"].get<std::string>().find("no longer available"), std::string::npos);
}

TEST_F(AppStoreClient, DownloadsAPackageThatPassesThePackageCheck) {
  folder.sign_in("anna@example.com", "secret", "123456");
  const auto out = folder.root() / "123.partial.ipa";
  auto r = run_program(ipatool_path(), {"--format", "json", "download", "--app-id", "123", "--platform", "iphone",
                                        "--output", out.string(), "--external-version-id", "845"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("downloading 100% ("), std::string::npos) << r.out;
  EXPECT_GT(fs::file_size(out), 200000u);

  downloads::DownloadRequest request;
  request.bundle_id = "com.example.app";
  request.app_store_id = "123";
  request.external_version_id = "845";
  const auto verdict = downloads::verify_package(out, request);
  EXPECT_TRUE(verdict) << (verdict ? std::string() : verdict.error());
  EXPECT_EQ(downloads::read_package_version(out), "1.0");
  EXPECT_EQ(downloads::read_package_external_version(out), "845");
}

TEST_F(AppStoreClient, DownloadRefusalsUseTheAppStoresPhrases) {
  Json unlicensed = AppStoreFolder::app("200", "com.example.paid");
  unlicensed["licensed"] = Json::array({"someone@example.com"});
  Json limited = AppStoreFolder::app("300", "com.example.limited");
  limited["failure"] = "rate_limit";
  Json dropped = AppStoreFolder::app("400", "com.example.dropped");
  dropped["failure"] = "network";
  folder.write(Json{{"accounts", Json::array({AppStoreFolder::account()})},
                    {"apps", Json::array({AppStoreFolder::app(), unlicensed, limited, dropped})}});
  const auto out = folder.root() / "x.partial.ipa";
  auto download = [&](const std::string& id, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--format", "json", "download", "--app-id", id, "--platform", "iphone",
                                     "--output", out.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_program(ipatool_path(), args);
  };
  auto signed_out = download("123");
  EXPECT_NE(signed_out.err.find("not logged in"), std::string::npos) << signed_out.err;

  folder.sign_in("anna@example.com", "secret", "123456");
  const struct {
    std::string id;
    std::vector<std::string> extra;
    std::string phrase;
  } cases[] = {
      {"200", {}, "license required"},
      {"300", {}, "too many requests"},
      {"400", {}, "network"},
      {"123", {"--external-version-id", "77"}, "no longer available"},
      {"999", {}, "item not found"},
  };
  for (const auto& c : cases) {
    auto r = download(c.id, c.extra);
    EXPECT_NE(r.exit_code, 0) << c.id;
    EXPECT_NE(r.err.find(c.phrase), std::string::npos) << c.id << ": " << r.err;
  }
  // The dropped connection leaves a partial file behind, as a real one does.
  EXPECT_TRUE(fs::exists(out));
  EXPECT_LT(fs::file_size(out), 200000u);
}

TEST_F(AppStoreClient, ADamagedStoreIsReportedNotServed) {
  write_file(folder.store() / "store.json", "{\"accounts\": 5}");
  auto r = client({"auth", "info"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("damaged"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tamrisk::test
