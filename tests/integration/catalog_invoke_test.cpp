// The catalog commands through tamrisk-invoke against the running stand-in
// program of the maker's server: the catalog is answered and Catalog.json
// kept; with the server gone the kept catalog is answered as stale; catalog
// keys resolve through signed and sealed answers, spoiled ones are refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include "fakes/maker_server/maker_server.hpp"
#include "support/appstore.hpp"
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
  // One line of the program's input, acknowledged with "ok".
  void tell(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(proc_.in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    std::string got;
    char c = 0;
    while (::read(proc_.out, &c, 1) == 1 && c != '\n') got.push_back(c);
    ASSERT_EQ(got, "ok");
  }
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

TEST(CatalogInvoke, ReportUploadAndFetchIcons) {
  test::TempFolder data;
  RunningMakerServer server({"--certs", (data.path() / "certs").string()});
  ASSERT_TRUE(server.hello().is_object());
  // A 1x1 PNG image and its name.
  const std::string png64 =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";
  const std::string name = "63ef318d96b5d0d0ceba6e04a4e622b1158335cdc67c49e27839132c6f655058";
  const auto r = test::run_program(
      TAMRISK_INVOKE_PATH, {"-"}, server.env(data.path()),
      "catalog_report {\"udid\":\"00008110-001A2B3C4D5E6F70\",\"apps\":[{\"bundleId\":\"com.example.gone\","
      "\"appStoreId\":\"42\",\"name\":\"Gone\",\"version\":\"1.0\",\"placeholder\":false}],"
      "\"device\":{\"model\":\"iPhone14,5\",\"label\":\"iPhone 13\"}}\n"
      "catalog_icons {\"items\":[{\"bundleId\":\"com.example.gone\",\"dataUrl\":\"data:image/png;base64," + png64 +
          "\"}]}\n"
      "catalog_report {\"udid\":\"x\",\"apps\":[5],\"device\":null}\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto l = test::lines(r.out);
  ASSERT_EQ(l.size(), 3u) << r.out;
  EXPECT_EQ(l[0], R"({"id":1,"ok":true,"value":["com.example.gone"]})");
  EXPECT_EQ(l[1], R"({"id":2,"ok":true,"value":{"accepted":["com.example.gone"],"failed":[]}})");
  EXPECT_NE(l[2].find("struct SeenApp"), std::string::npos) << l[2];

  // The uploaded icon comes back by its name and stays in the cache.
  const Json shas = Json{{"shas", Json::array({name})}};
  const auto icons = test::run_program(TAMRISK_INVOKE_PATH, {"catalog_icon_data", shas.dump()}, server.env(data.path()));
  ASSERT_EQ(icons.exit_code, 0) << icons.out << icons.err;
  EXPECT_EQ(Json::parse(icons.out), Json::array({"data:image/png;base64," + png64}));
  EXPECT_TRUE(test::fs::exists(data.path() / "app.tamrisk.desktop" / "CatalogIcons" / (name + ".png")));
}

TEST(CatalogInvoke, TakeResolvesKeysAndRefusesSpoiledAnswers) {
  test::TempFolder data;
  RunningMakerServer server({"--apps", "3", "--certs", (data.path() / "certs").string()});
  ASSERT_TRUE(server.hello().is_object());
  const std::string unknown = "abcdef01-2345-4789-abcd-ef0123456789";
  const Json args = {{"keys", {test::MakerServer::sample_key(2), unknown, test::MakerServer::sample_key(0)}}};
  const auto r = test::run_program(TAMRISK_INVOKE_PATH, {"catalog_take", args.dump()}, server.env(data.path()));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Json::parse(r.out),
            Json::parse(R"([{"key":")" + test::MakerServer::sample_key(2) +
                        R"(","bundleId":"com.example.app2","appStoreId":"1002"},{"key":")" +
                        test::MakerServer::sample_key(0) + R"(","bundleId":"com.example.app0","appStoreId":"1000"}])"));

  const std::vector<std::pair<std::string, std::string>> spoiled = {
      {"tamper payload_byte", R"({"code":"untrusted_answer","message":"Подпись ответа сервера не подтверждена."})"},
      {"tamper key_id",
       R"({"code":"untrusted_answer","message":"Ключ подписи сервера не совпадает с доверенным ключом сборки."})"},
      {"tamper signature", R"({"code":"untrusted_answer","message":"Некорректная подпись."})"},
      {"tamper client_key", R"({"code":"catalog_answer","message":"Сервер прислал непроверяемый ответ. Повторите позже."})"},
      {"tamper aad", R"({"code":"catalog_answer","message":"Сервер прислал непроверяемый ответ. Повторите позже."})"},
      {"tamper truncated_tag",
       R"({"code":"catalog_answer","message":"Сервер прислал непроверяемый ответ. Повторите позже."})"},
      {"tamper unknown_key", R"({"code":"catalog_answer","message":"Сервер прислал непроверяемый ответ. Повторите позже."})"},
      {"tamper duplicate_member",
       R"({"code":"catalog_answer","message":"Сервер прислал непроверяемый ответ. Повторите позже."})"},
      {"offset -400", R"({"code":"catalog_answer","message":"Сервер прислал непроверяемый ответ. Повторите позже."})"},
      {"offset 400", R"({"code":"catalog_answer","message":"Сервер прислал непроверяемый ответ. Повторите позже."})"},
  };
  for (const auto& [line, error] : spoiled) {
    server.tell("tamper none");
    server.tell("offset 0");
    server.tell(line);
    const auto refused = test::run_program(TAMRISK_INVOKE_PATH, {"catalog_take", args.dump()}, server.env(data.path()));
    EXPECT_EQ(refused.exit_code, 1) << line;
    EXPECT_EQ(refused.out, error + "\n") << line;
  }
}

// A signed-in account of the bundled App Store client that holds the licence
// of the first sample application, not of the second; the third is not in
// its store.
struct CheckSetUp {
  test::TempFolder data;
  test::AppStoreFolder folder;
  test::Bundle bundle = test::invoke_bundle_with_client(folder.root() / "bundle");
  RunningMakerServer server{{"--apps", "3", "--certs", (data.path() / "certs").string()}};
  std::vector<std::string> keys = {test::MakerServer::sample_key(0), test::MakerServer::sample_key(1),
                                   "abcdef01-2345-4789-abcd-ef0123456789", test::MakerServer::sample_key(2)};

  CheckSetUp() {
    Json other = test::AppStoreFolder::app("1001", "com.example.app1");
    other["licensed"] = Json::array({"boris@example.com"});
    folder.write(Json{{"accounts", Json::array({test::AppStoreFolder::account()})},
                      {"apps", Json::array({test::AppStoreFolder::app("1000", "com.example.app0"), other})}});
    folder.sign_in("anna@example.com", "secret", "123456");
  }
  std::string check_line() const { return "catalog_check " + Json{{"keys", keys}}.dump() + "\n"; }
};

std::vector<Json> check_events(const std::string& err) {
  std::vector<Json> events;
  for (const auto& line : test::lines(err)) {
    const Json e = Json::parse(line, nullptr, false);
    if (e.is_object() && e.value("event", "") == "catalog-check") events.push_back(e["payload"]);
  }
  return events;
}

TEST(CatalogInvoke, CheckStreamsVerdictsThatTakeThenUses) {
  CheckSetUp s;
  ASSERT_TRUE(s.server.hello().is_object());
  const std::string take = "catalog_take " + Json{{"keys", {s.keys[1], s.keys[0]}}}.dump() + "\n";
  const auto r = test::run_program(s.bundle.executable, {"-"}, s.server.env(s.data.path()), s.check_line() + take);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto answers = test::lines(r.out);
  ASSERT_EQ(answers.size(), 2u) << r.out;
  EXPECT_EQ(answers[0], R"({"id":1,"ok":true,"value":{"stop":null}})");
  EXPECT_EQ(check_events(r.err), (std::vector<Json>{Json{{"key", s.keys[2]}, {"status", "gone"}},
                                                    Json{{"key", s.keys[0]}, {"status", "available"}},
                                                    Json{{"key", s.keys[1]}, {"status", "unavailable"}},
                                                    Json{{"key", s.keys[3]}, {"status", "unknown"}}}))
      << r.err;
  // The key found available comes from the check's cache, ahead of the one resolved anew.
  const Json taken = Json::parse(answers[1])["value"];
  ASSERT_EQ(taken.size(), 2u) << answers[1];
  EXPECT_EQ(taken[0]["key"], s.keys[0]);
  EXPECT_EQ(taken[0]["appStoreId"], "1000");
  EXPECT_EQ(taken[1]["key"], s.keys[1]);
}

TEST(CatalogInvoke, CheckCancelsAndRefusesASecondCheck) {
  CheckSetUp s;
  ASSERT_TRUE(s.server.hello().is_object());
  auto proc = test::spawn_piped(s.bundle.executable, {"-"}, test::environment_with(s.server.env(s.data.path())));
  const std::string first = "&" + s.check_line();
  ASSERT_EQ(::write(proc.in, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  // Once the first verdict is out, the check is under way.
  std::string err;
  char c = 0;
  while (err.find("\"available\"") == std::string::npos && ::read(proc.err, &c, 1) == 1) err.push_back(c);
  const std::string more = s.check_line() + "catalog_check_cancel {}\n";
  ASSERT_EQ(::write(proc.in, more.data(), more.size()), static_cast<ssize_t>(more.size()));
  ::close(proc.in);
  std::string out;
  while (::read(proc.out, &c, 1) == 1) out.push_back(c);
  int status = 0;
  ::waitpid(proc.pid, &status, 0);
  ::close(proc.out);
  ::close(proc.err);
  std::map<int, Json> answers;
  for (const auto& line : test::lines(out)) {
    const Json a = Json::parse(line);
    answers[a["id"].get<int>()] = a;
  }
  ASSERT_EQ(answers.size(), 3u) << out;
  EXPECT_EQ(answers[2]["value"], Json::parse(R"({"code":"busy","message":"Сначала завершите перенос или вход, затем повторите операцию."})"));
  EXPECT_EQ(answers[3]["value"], nullptr);
  EXPECT_EQ(answers[1]["value"], Json::parse(R"({"stop":["cancelled","Проверка остановлена."]})"));
}

}  // namespace
}  // namespace tamrisk
