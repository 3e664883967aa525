// The bundled App Store client in front of an installed upstream client (the
// stand-in of tests/fakes/upstream), run as the application runs it: the
// preparation that checks upstream, the sign-in under a terminal with and
// without a code, the account, sign-out, version questions and downloads, and
// what the answers say when upstream is missing, too old or unsafe.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "account/downloads_verify.hpp"
#include "support/appstore.hpp"

namespace tamrisk::test {
namespace {

using namespace std::chrono_literals;

const char* kNotSetUp = "Связь с App Store не настроена.";

// A process that still runs (a zombie has ended).
bool running(int pid) {
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  std::error_code ec;
  if (!fs::exists(stat, ec)) return false;
  const std::string text = read_file(stat);
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

class UpstreamClient : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.account("anna@example.com", "secret", "123456");
    fake.account("bob@example.com", "hunter2");
    fake.app("123", "com.example.app");
  }
  FakeUpstream fake;
};

TEST_F(UpstreamClient, SignsInWithAndWithoutACodeAnswersTheAccountAndSignsOut) {
  const auto ready = client({"prepare"}, false);
  ASSERT_EQ(ready.exit_code, 0) << ready.out << ready.err;
  EXPECT_EQ(last_json_line(ready.out), Json({{"ready", true}}));
  EXPECT_EQ(client({"auth", "info"}).err.find(R"("error":"failed to get account: failed to get item: The specified item could not be found in the keyring")") != std::string::npos,
            true);

  // Older upstreams ask in log lines, newer ones in bare text on standard error.
  for (const std::string style : {"log", "stderr"}) {
    fake.set("prompts", style);
    fake.sign_in("anna@example.com", "secret", "123456");
    auto info = client({"auth", "info"});
    ASSERT_EQ(info.exit_code, 0) << info.err;
    // Upstream names no DSID and no storefront: the answer leaves them out.
    EXPECT_EQ(last_json_line(info.out), Json({{"email", "anna@example.com"}, {"name", "Anna"}, {"success", true}}));
    ASSERT_EQ(client({"auth", "revoke"}).exit_code, 0);
    EXPECT_NE(client({"auth", "info"}).exit_code, 0);
  }
  fake.sign_in("bob@example.com", "hunter2");
  EXPECT_EQ(last_json_line(client({"auth", "info"}).out)["email"], "bob@example.com");

  // The keychain passphrase is made once, kept private and typed, never put on a command line.
  struct stat st {};
  ASSERT_EQ(::stat((fake.sap() / "upstream-passphrase").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string passphrase = read_file(fake.sap() / "upstream-passphrase");
  passphrase.pop_back();
  EXPECT_EQ(passphrase.size(), 64u);
  const std::string calls = fake.calls();
  EXPECT_EQ(calls.find(passphrase), std::string::npos) << calls;
  EXPECT_EQ(calls.find("secret"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("hunter2"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("--non-interactive"), std::string::npos) << "it could not be asked for the passphrase";
  // Upstream keeps its sign-in in the client's private folder, not in the user's own.
  EXPECT_TRUE(fs::exists(fake.sap() / "upstream" / ".ipatool" / "ipatool-auth.service"));
}

TEST_F(UpstreamClient, SignInRefusalsEndWithTheReasonTheApplicationReads) {
  fake.account("locked@example.com", "secret", std::nullopt, "locked");
  fake.account("limited@example.com", "secret", std::nullopt, "rate_limit");
  for (const auto& c : sign_in_refusals()) {
    const SignInRun s = run_sign_in(c.email, c.password, c.code);
    EXPECT_NE(s.exit_code, 0) << c.email;
    EXPECT_NE(failure_reason(s.output).find(c.phrase), std::string::npos) << s.output;
    EXPECT_EQ(s.output.find("secret"), std::string::npos) << "the password shows nowhere";
    EXPECT_NE(client({"auth", "info"}).exit_code, 0) << "signed in after a refusal: " << c.email;
  }
}

TEST_F(UpstreamClient, AnswersVersionQuestionsInTheApplicationsTerms) {
  fake.set("apps/123/licensed", "someone@example.com\n");
  fake.app("200", "com.example.other");
  fake.app("300", "com.example.limited");
  fake.set("apps/300/failure", "rate_limit");
  auto signed_out = client({"list-versions", "--app-id", "200", "--platform", "iphone"});
  EXPECT_NE(last_json_line(signed_out.err)["error"].get<std::string>().find("failed to get account"), std::string::npos)
      << signed_out.err;

  fake.sign_in("anna@example.com", "secret", "123456");
  auto list = client({"list-versions", "--app-id", "200", "--platform", "iphone"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(last_json_line(list.out)["externalVersionIdentifiers"], Json::array({"845", "846"}));
  auto meta = client({"get-version-metadata", "--app-id", "200", "--external-version-id", "845"});
  ASSERT_EQ(meta.exit_code, 0) << meta.err;
  EXPECT_EQ(last_json_line(meta.out)["displayVersion"], "1.0");

  const struct {
    std::vector<std::string> args;
    std::string phrase;
  } refusals[] = {
      {{"list-versions", "--app-id", "123", "--platform", "iphone"}, "license is required"},
      {{"list-versions", "--app-id", "300", "--platform", "iphone"}, "too many requests"},
      {{"get-version-metadata", "--app-id", "200", "--external-version-id", "9"}, "no longer available"},
  };
  for (const auto& r : refusals) {
    auto got = client(r.args);
    EXPECT_NE(got.exit_code, 0);
    EXPECT_NE(last_json_line(got.err)["error"].get<std::string>().find(r.phrase), std::string::npos) << got.err;
  }
}

TEST_F(UpstreamClient, DownloadsWithProgressAPackageThatPassesThePackageCheck) {
  fake.app("123", "com.example.app", {{"845", "1.0"}, {"846", "1.1"}}, 1'000'000);
  fake.set("apps/123/delay", "0.02");
  fake.sign_in("anna@example.com", "secret", "123456");
  const auto out = fake.root() / "123.partial.ipa";
  auto r = run_program(ipatool_path(), {"--format", "json", "download", "--app-id", "123", "--platform", "iphone",
                                        "--output", out.string(), "--external-version-id", "845"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Progress lines as the application reads them, from a part to the whole.
  const auto l = lines(r.out);
  EXPECT_TRUE(std::any_of(l.begin(), l.end(), [](const std::string& x) {
    return x.rfind("downloading ", 0) == 0 && x.find("% (") != std::string::npos && x.find("downloading 100%") != 0;
  })) << r.out;
  EXPECT_NE(r.out.find("downloading 100% ("), std::string::npos) << r.out;
  EXPECT_EQ(last_json_line(r.out), Json({{"output", out.string()}, {"success", true}}));

  downloads::DownloadRequest request;
  request.bundle_id = "com.example.app";
  request.app_store_id = "123";
  const auto verdict = downloads::verify_package(out, request);
  EXPECT_TRUE(verdict) << (verdict ? std::string() : verdict.error());
  // Nothing of upstream's own is left beside the package, and no licence was bought.
  for (const auto& e : fs::directory_iterator(fake.root()))
    EXPECT_FALSE(e.path().filename().string().rfind("123.partial.ipa.", 0) == 0) << e.path();
  EXPECT_EQ(fake.calls().find("--purchase"), std::string::npos);
  EXPECT_EQ(fake.calls().find("--platform"), std::string::npos) << "not every 2.x knows it";
}

TEST_F(UpstreamClient, DownloadRefusalsUseTheAppStoresPhrases) {
  fake.app("200", "com.example.paid");
  fake.set("apps/200/licensed", "someone@example.com\n");
  fake.app("400", "com.example.dropped");
  fake.set("apps/400/failure", "network");
  fake.sign_in("anna@example.com", "secret", "123456");
  const auto out = fake.root() / "x.partial.ipa";
  const struct {
    std::string id;
    std::string phrase;
  } cases[] = {{"200", "license required"}, {"400", "network error"}, {"999", "item not found"}};
  for (const auto& c : cases) {
    auto r = run_program(ipatool_path(), {"--format", "json", "download", "--app-id", c.id, "--platform", "iphone",
                                          "--output", out.string()});
    EXPECT_NE(r.exit_code, 0) << c.id;
    EXPECT_NE(r.err.find(c.phrase), std::string::npos) << c.id << ": " << r.err;
    EXPECT_FALSE(fs::exists(out.string() + ".tmp")) << "upstream's half-written file is removed";
  }
  EXPECT_FALSE(fs::exists(fake.apple() / "purchases")) << "no licence is ever bought";
}

TEST_F(UpstreamClient, UpstreamEndsWithTheClient) {
  fake.app("123", "com.example.app", {{"845", "1.0"}}, 2'000'000);
  fake.set("apps/123/delay", "0.5");
  fake.sign_in("anna@example.com", "secret", "123456");
  const auto out = fake.root() / "123.partial.ipa";
  PipedProgram p = spawn_piped(ipatool_path(),
                               {"--format", "json", "download", "--app-id", "123", "--output", out.string()},
                               environment_with({}));
  const fs::path pid_file = fake.apple() / "download.pid";
  ASSERT_TRUE(eventually([&] { return fs::exists(out.string() + ".tmp") && fs::exists(pid_file); }, 30s));
  const int upstream = std::stoi(read_file(pid_file));
  ASSERT_TRUE(running(upstream));
  ::kill(p.pid, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !running(upstream); }, 10s)) << "upstream outlived the client";
  ::waitpid(p.pid, nullptr, 0);
  for (int fd : {p.in, p.out, p.err}) ::close(fd);
}

TEST(UpstreamMissing, EveryAnswerSaysThatNoConnectionIsSetUp) {
  TempFolder home;
  const std::vector<std::string> env = {"ZEMBRA_IPATOOL_STORE=" + (home / "none").string(),
                                        "XDG_CACHE_HOME=" + (home / "cache").string(), "ZEMBRA_IPATOOL_UPSTREAM=",
                                        "PATH=/usr/bin:/bin"};
  const auto prepare = run_program(ipatool_path(), {"prepare"}, env);
  EXPECT_NE(prepare.exit_code, 0);
  EXPECT_EQ(last_json_line(prepare.out)["error"].get<std::string>().rfind(kNotSetUp, 0), 0u) << prepare.out;
  // Nobody is signed in where nothing connects: not a failure of the keyring.
  const auto info = run_program(ipatool_path(), {"--format", "json", "--non-interactive", "auth", "info"}, env);
  EXPECT_NE(info.exit_code, 0);
  EXPECT_EQ(last_json_line(info.err)["error"],
            "failed to get account: failed to get item: The specified item could not be found in the keyring");
  EXPECT_EQ(run_program(ipatool_path(), {"--format", "json", "--non-interactive", "auth", "revoke"}, env).exit_code, 0);
}

TEST(UpstreamMissing, RefusesAnOldAnUnsafeOrItsOwnProgram) {
  FakeUpstream fake;
  auto prepare = [] { return last_json_line(run_program(ipatool_path(), {"prepare"}).out)["error"]; };
  fake.set("version", "1.1.4");
  EXPECT_NE(prepare().get<std::string>().find("ipatool 1.1.4 устарел"), std::string::npos) << prepare();
  fake.set("version", "2.1.3");
  fake.set("commands", "old");
  EXPECT_NE(prepare().get<std::string>().find("ipatool 1.1.4 устарел"), std::string::npos) << "read once per file";
  // Another file in its place is read again.
  fs::copy_file(fake.program(), fake.root() / "bin" / "ipatool.new");
  fs::rename(fake.root() / "bin" / "ipatool.new", fake.program());
  EXPECT_NE(prepare().get<std::string>().find("ipatool 2.1.3 не знает команд list-versions и get-version-metadata"),
            std::string::npos)
      << prepare();

  // Writable by others: it would receive the password.
  fs::permissions(fake.root() / "bin", fs::perms(0777));
  EXPECT_NE(prepare().get<std::string>().find("могут изменить другие пользователи"), std::string::npos) << prepare();
  fs::permissions(fake.root() / "bin", fs::perms(0755));

  EnvOverride self("ZEMBRA_IPATOOL_UPSTREAM", ipatool_path().string());
  EXPECT_NE(prepare().get<std::string>().find("встроенный клиент"), std::string::npos) << prepare();
  EnvOverride nowhere("ZEMBRA_IPATOOL_UPSTREAM", (fake.root() / "nothing").string());
  EXPECT_NE(prepare().get<std::string>().find("там нет программы"), std::string::npos) << prepare();
}

}  // namespace
}  // namespace tamrisk::test
