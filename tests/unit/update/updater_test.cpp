#include <gtest/gtest.h>

#include <mutex>

#include "platform/crypto.hpp"
#include "shell/updater.hpp"
#include "support/https_stand_in.hpp"
#include "support/release_tools.hpp"
#include "support/test_support.hpp"

namespace tamrisk::shell {
namespace {

namespace fs = std::filesystem;
using T = test::TarEntry::Type;

// The update endpoint stand-in: one manifest and one package, set per test.
class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new test::TempFolder();
    key_ = new test::MinisignKey(test::MinisignKey::make(keys_->path() / "key"));
    other_key_ = new test::MinisignKey(test::MinisignKey::make(keys_->path() / "other"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_key_;
    delete keys_;
  }

  UpdaterTest() {
    stand_in_.server().Get("/downloads/update-linux-x86_64.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.status = manifest_status_;
      if (manifest_status_ == 200) res.set_content(manifest_, "application/json");
    });
    stand_in_.server().Get("/pkg.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(package_, "application/gzip");
    });
    stand_in_.start();
    bundle_ = test::make_bundle(root_.path(), TAMRISK_INVOKE_PATH);
    test::write_file(bundle_.app_dir / "OLD", "old");
  }

  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.endpoints = {"https://127.0.0.1:" + std::to_string(stand_in_.port()) + "/downloads/update-{{target}}.json"};
    s.pubkey = key_->pubkey_setting();
    s.current_version = "0.14.43";
    s.bundle = bundle_.app_dir;
    s.executable = "tamrisk";
    s.ca_pem = test::TestCertificates::shared().ca_pem();
    return s;
  }
  std::unique_ptr<Updater> updater(UpdaterSettings s) {
    auto u = Updater::setup(std::move(s));
    EXPECT_TRUE(u) << u.error();
    return u ? std::move(u).value() : nullptr;
  }
  std::unique_ptr<Updater> updater() { return updater(settings()); }

  Json manifest(const std::string& version, const std::string& signature_text) const {
    return Json{{"version", version},
                {"notes", "Исправления"},
                {"pub_date", "2025-05-01T10:00:00Z"},
                {"platforms",
                 {{"linux-x86_64", {{"url", stand_in_.url("/pkg.tar.gz")},
                                    {"signature", platform::base64_encode(signature_text)}}}}}};
  }
  void serve(const Json& m, std::string package = "", int status = 200) {
    std::lock_guard lock(mu_);
    manifest_ = m.dump();
    manifest_status_ = status;
    package_ = std::move(package);
  }
  void serve_text(const std::string& text, int status = 200) {
    std::lock_guard lock(mu_);
    manifest_ = text;
    manifest_status_ = status;
  }

  // A package holding a bundle folder "Zembra.app" with an executable.
  static std::string bundle_package(const std::string& marker = "NEW") {
    return test::make_tar_gz({{"Zembra.app/", T::dir, "", 0755},
                              {"Zembra.app/tamrisk", T::file, "#!/bin/sh\necho new\n", 0755},
                              {"Zembra.app/" + marker, T::file, "new"},
                              {"Zembra.app/tools/x86_64/bin/", T::dir, "", 0755}});
  }
  // The update record the endpoint gives for `package`, signed as `comment` says.
  Update offered(const std::string& package, const std::string& comment = "timestamp:1\tversion:0.14.44",
                 bool legacy = false) {
    serve(manifest("0.14.44", key_->sign(package, comment, legacy)), package);
    auto u = updater()->check(nullptr);
    EXPECT_TRUE(u && u->has_value());
    return u && u->has_value() ? **u : Update{};
  }
  std::vector<std::string> beside_bundle() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  static inline test::TempFolder* keys_ = nullptr;
  static inline test::MinisignKey* key_ = nullptr;
  static inline test::MinisignKey* other_key_ = nullptr;
  test::HttpsStandIn stand_in_;
  test::TempFolder root_;
  test::Bundle bundle_;
  std::mutex mu_;
  std::string manifest_;
  int manifest_status_ = 200;
  std::string package_;
};

TEST_F(UpdaterTest, CheckReportsOnlyNewerReleases) {
  const std::string sig = key_->sign("x", "version:0.14.44");
  struct Case {
    std::string version;
    bool update;
  };
  for (const auto& c : {Case{"0.14.44", true}, Case{"0.15.0-beta.1", true}, Case{"0.14.43", false},
                        Case{"0.14.43+build.7", true} /* build metadata breaks the tie */, Case{"0.14.42", false}, Case{"0.14.44-rc.1", true}}) {
    serve(manifest(c.version, sig));
    auto r = updater()->check(nullptr);
    ASSERT_TRUE(r) << c.version << ": " << r.error();
    ASSERT_EQ(r->has_value(), c.update) << c.version;
    if (c.update) {
      EXPECT_EQ((*r)->version, c.version);
      EXPECT_EQ((*r)->notes, "Исправления");
      EXPECT_EQ((*r)->pub_date, "2025-05-01T10:00:00Z");
      EXPECT_EQ((*r)->url, stand_in_.url("/pkg.tar.gz"));
      EXPECT_EQ((*r)->signature, sig);
    }
  }
  serve_text("", 204);
  auto r = updater()->check(nullptr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->has_value());
}

TEST_F(UpdaterTest, CheckFailsOnBadManifests) {
  const std::string sig = key_->sign("x", "version:0.14.44");
  auto without_target = manifest("0.14.44", sig);
  without_target["platforms"] = {{"darwin-aarch64", without_target["platforms"]["linux-x86_64"]}};
  auto plain_url = manifest("0.14.44", sig);
  plain_url["platforms"]["linux-x86_64"]["url"] = "http://127.0.0.1/pkg.tar.gz";
  auto bad_sig = manifest("0.14.44", sig);
  bad_sig["platforms"]["linux-x86_64"]["signature"] = "not base64!";
  auto number_notes = manifest("0.14.44", sig);
  number_notes["notes"] = 5;
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  for (const auto& c : {Case{"{", 200, "manifest: not a JSON object"},
                        Case{manifest("v0.14.44", sig).dump(), 200, "manifest: no valid version"},
                        Case{manifest("0.15", sig).dump(), 200, "manifest: no valid version"},
                        Case{without_target.dump(), 200, "manifest: no package for linux-x86_64"},
                        Case{plain_url.dump(), 200, "manifest: the package address is not HTTPS"},
                        Case{bad_sig.dump(), 200, "manifest: the signature is not Base64"},
                        Case{number_notes.dump(), 200, "manifest: notes and pub_date must be texts"},
                        Case{"{}", 500, "manifest request failed: HTTP 500"}}) {
    serve_text(c.body, c.status);
    auto r = updater()->check(nullptr);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error);
  }
  // An endpoint whose certificate is not trusted.
  auto s = settings();
  s.ca_pem.reset();
  serve(manifest("0.14.44", sig));
  auto r = updater(s)->check(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("manifest request failed: ", 0), 0u) << r.error();
}

TEST_F(UpdaterTest, SetupRefusesUnsafeOrMissingSettings) {
  struct Case {
    std::function<void(UpdaterSettings&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](UpdaterSettings& s) { s.endpoints = {"http://127.0.0.1/u.json"}; }, "update endpoint is not HTTPS: http://127.0.0.1/u.json"},
      {[](UpdaterSettings& s) { s.endpoints.clear(); }, "no update endpoint configured"},
      {[](UpdaterSettings& s) { s.pubkey.clear(); }, "no update public key configured"},
      {[](UpdaterSettings& s) { s.pubkey = "@@@@"; }, "update public key is not Base64"},
      {[](UpdaterSettings& s) { s.pubkey = platform::base64_encode("untrusted comment: x\nAAAA\n"); },
       "update public key: malformed key record"},
      {[](UpdaterSettings& s) { s.current_version = "0.14"; }, "running version is not a semantic version: 0.14"},
  };
  for (const auto& c : cases) {
    auto s = settings();
    c.change(s);
    auto u = Updater::setup(s);
    ASSERT_FALSE(u) << c.error;
    EXPECT_EQ(u.error(), c.error);
  }
}

TEST_F(UpdaterTest, DownloadReportsEveryChunkAndHonoursTheCap) {
  std::string package(300000, '\0');
  for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7919 % 251);
  const Update u = offered(package);
  std::uint64_t sum = 0;
  std::optional<std::uint64_t> total;
  int chunks = 0;
  auto r = updater()->download(u, [&](std::size_t n, std::optional<std::uint64_t> t) {
    sum += n;
    total = t;
    ++chunks;
  }, nullptr);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, package);
  EXPECT_EQ(sum, package.size());
  EXPECT_EQ(total, package.size());
  EXPECT_GT(chunks, 1);

  auto s = settings();
  s.max_package_bytes = package.size() - 1;
  r = updater(s)->download(u, [](std::size_t, std::optional<std::uint64_t>) {}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "download failed: announced response length exceeds 299999 bytes");
}

TEST_F(UpdaterTest, VerifyAcceptsBothFormsNamingTheVersion) {
  const std::string package = bundle_package();
  for (bool legacy : {false, true}) {
    const Update u = offered(package, "timestamp:1700000000\tfile:Zembra.app.tar.gz\tversion:0.14.44", legacy);
    auto r = updater()->verify(u, package);
    EXPECT_TRUE(r) << (legacy ? "legacy: " : "prehashed: ") << r.error();
  }
}

TEST_F(UpdaterTest, VerifyRefusesForgeriesAndUnnamedVersions) {
  const std::string package = bundle_package();
  const std::string good = key_->sign(package, "version:0.14.44");
  auto forged_comment = good;
  forged_comment.replace(forged_comment.find("version:0.14.44"), 15, "version:0.14.45");
  struct Case {
    const char* name;
    std::string signature;
    std::string package;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"forged trusted comment", forged_comment, package, "signature: the trusted comment is not signed"},
      {"other key", other_key_->sign(package, "version:0.14.44"), package, "signature: made with key "},
      {"changed package", good, package + "x", "signature: does not match the package"},
      {"version missing", key_->sign(package, "timestamp:1"), package,
       "signature: the trusted comment does not name version 0.14.44"},
      {"other version", key_->sign(package, "version:0.14.43"), package,
       "signature: the trusted comment does not name version 0.14.44"},
      {"version prefix only", key_->sign(package, "version:0.14.44.1"), package,
       "signature: the trusted comment does not name version 0.14.44"},
      {"two versions", key_->sign(package, "version:0.14.44 version:0.14.43"), package,
       "signature: the trusted comment does not name version 0.14.44"},
      {"not a signature", "hello", package, "signature: not a minisign signature"},
  };
  for (const auto& c : cases) {
    Update u;
    u.version = "0.14.44";
    u.signature = c.signature;
    auto r = updater()->verify(u, c.package);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << c.name << ": " << r.error();
    // install verifies first: the bundle and its folder stay untouched.
    const auto before = beside_bundle();
    EXPECT_FALSE(updater()->install(u, c.package)) << c.name;
    EXPECT_EQ(beside_bundle(), before) << c.name;
    EXPECT_TRUE(fs::exists(bundle_.app_dir / "OLD")) << c.name;
  }
}

TEST_F(UpdaterTest, InstallSwapsTheBundleFolder) {
  const std::string package = bundle_package();
  const Update u = offered(package);
  auto r = updater()->install(u, package);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, bundle_.app_dir / "tamrisk");
  // The bundle keeps its own name and holds the package's content only.
  EXPECT_EQ(test::read_file(bundle_.app_dir / "NEW"), "new");
  EXPECT_FALSE(fs::exists(bundle_.app_dir / "OLD"));
  EXPECT_EQ(test::read_file(bundle_.app_dir / "tamrisk"), "#!/bin/sh\necho new\n");
  EXPECT_TRUE(fs::is_directory(bundle_.app_dir / "tools/x86_64/bin"));
  EXPECT_EQ(beside_bundle(), std::vector<std::string>{"X.app"});  // old bundle and staging folder removed
}

TEST_F(UpdaterTest, InstallRefusesPackagesWithoutOneUsableBundle) {
  struct Case {
    const char* name;
    std::vector<test::TarEntry> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"two folders",
       {{"A.app/tamrisk", T::file, "x", 0755}, {"B.app/tamrisk", T::file, "x", 0755}},
       "install: the package does not hold exactly one application bundle"},
      {"not a bundle", {{"Zembra/tamrisk", T::file, "x", 0755}},
       "install: the package does not hold exactly one application bundle"},
      {"no executable", {{"Zembra.app/other", T::file, "x", 0755}}, "install: the package holds no executable tamrisk"},
      {"not executable", {{"Zembra.app/tamrisk", T::file, "x", 0644}},
       "install: the package holds no executable tamrisk"},
      {"unsafe", {{"Zembra.app/tamrisk", T::file, "x", 0755}, {"Zembra.app/l", T::symlink, "../../.."}},
       "install: link leads outside the archive: Zembra.app/l"},
  };
  for (const auto& c : cases) {
    const std::string package = test::make_tar_gz(c.entries);
    const Update u = offered(package);
    auto r = updater()->install(u, package);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(beside_bundle(), std::vector<std::string>{"X.app"}) << c.name;
    EXPECT_TRUE(fs::exists(bundle_.app_dir / "OLD")) << c.name;
  }
}

}  // namespace
}  // namespace tamrisk::shell
