// The catalog commands through tamrisk-invoke against the running stand-in
// program of the maker's server: the catalog is answered and Catalog.json
// kept; with the server gone the kept catalog is answered as stale.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/test_support.hpp"

namespace tamrisk {
namespace {

// The stand-in program, stopped by closing its input.
class RunningMakerServer {
 public:
  explicit RunningMakerServer(const std::vector<std::string>& args) {
    proc_ = test::spawn_piped(TAMRISK_MAKER_SERVER_PATH, args, test::environment_with({}));
    std::string line;
    char c = 0;
    while (::read(proc_.out, &c, 1) == 1 && c != '\n') line.push_back(c);
    hello_ = Json::parse(line, nullptr, false);
  }
  ~RunningMakerServer() {
    ::close(proc_.in);
    int status = 0;
    ::waitpid(proc_.pid, &status, 0);
    ::close(proc_.out);
    ::close(proc_.err);
  }
  const Json& hello() const { return hello_; }
  std::vector<std::string> env(const test::fs::path& data) const {
    return {"XDG_DATA_HOME=" + data.string(), "TAMRISK_TEST_SERVER_BASE_URL=" + hello_.value("url", ""),
            "TAMRISK_TEST_SERVER_PIN=" + hello_.value("pin", ""),
            "TAMRISK_TEST_SERVER_CA_FILE=" + hello_.value("ca_file", "")};
  }

 private:
  test::PipedProgram proc_;
  Json hello_;
};

TEST(CatalogInvoke, ListKeepsTheCatalogAndFallsBackToIt) {
  test::TempFolder data;
  std::vector<std::string> env;
  {
    RunningMakerServer server({"--apps", "3", "--certs", (data.path() / "certs").string()});
    ASSERT_TRUE(server.hello().is_object());
    env = server.env(data.path());
    const auto r = test::run_program(TAMRISK_INVOKE_PATH, {"catalog_list"}, env);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const Json doc = Json::parse(r.out);
    EXPECT_EQ(doc["available"], true);
    EXPECT_EQ(doc["stale"], false);
    EXPECT_EQ(doc["apps"].size(), 3u);
    const Json file = Json::parse(test::read_file(data.path() / "app.tamrisk.desktop" / "Catalog.json"));
    EXPECT_EQ(file["origin"], server.hello()["url"]);
    EXPECT_EQ(file["apps"], doc["apps"]);
  }
  const auto stale = test::run_program(TAMRISK_INVOKE_PATH, {"catalog_list"}, env);
  ASSERT_EQ(stale.exit_code, 0) << stale.out << stale.err;
  EXPECT_EQ(Json::parse(stale.out)["stale"], true);
  const auto cached = test::run_program(TAMRISK_INVOKE_PATH, {"catalog_cached"}, env);
  ASSERT_EQ(cached.exit_code, 0);
  EXPECT_EQ(Json::parse(cached.out), Json::parse(stale.out));
}

}  // namespace
}  // namespace tamrisk
