// The client of the maker's server against its loopback stand-in: the pin
// checks, the retry policy, the answer limits and the update-policy headers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakes/maker_server/maker_server.hpp"
#include "platform/crypto.hpp"
#include "server/client.hpp"
#include "update/state.hpp"

namespace tamrisk {
namespace {

using namespace std::chrono_literals;
using server::Client;
using server::ServerError;
using server::ServerRequest;
using test::CannedAnswer;
using test::MakerServer;

const app::CommandError kUntrusted{
    "server", "Адрес сервера в этой сборке не прошёл проверку. Нужна исправленная версия программы."};
const app::CommandError kUnavailable{"server", "Сервер недоступен."};

std::string b64url(std::string_view bytes) {
  std::string s = platform::base64_encode(bytes);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// A client of the stand-in whose waits are recorded instead of slept.
struct Fixture {
  MakerServer maker;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<platform::HttpHeaders> policies;

  server::Hooks hooks() {
    server::Hooks h;
    h.update_word = [] { return std::string("on"); };
    h.apply_policy = [this](const platform::HttpHeaders& headers) { policies.push_back(headers); };
    h.sleep = [this](std::chrono::milliseconds d) { waits.push_back(d); };
    return h;
  }
  Client client(server::Settings s) { return Client(std::move(s), hooks()); }
  Client client() { return client(maker.settings()); }
};

ServerRequest get(std::string path, std::size_t limit = 100000) { return ServerRequest{"GET", std::move(path), {}, limit}; }

TEST(ServerPin, EveryFaultRefusesTheServerBeforeSending) {
  Fixture f;
  const Json good = Json::parse(f.maker.pin());
  const std::string key = f.maker.public_key();
  const std::string id = platform::sha256_hex(key).substr(0, 16);
  std::string upper_id = id;
  for (char& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The last character of a 32-byte key carries two spare bits, zero in a
  // canonical spelling; the next letter or digit sets the lowest.
  std::string odd_bits = b64url(key);
  odd_bits.back() = static_cast<char>(odd_bits.back() + 1);

  struct Case {
    const char* what;
    std::function<void(Json&, std::string&)> change;
  };
  const std::vector<Case> cases = {
      {"algorithm", [](Json& p, std::string&) { p["algorithm"] = "ed25519"; }},
      {"key id in upper case", [&](Json& p, std::string&) { p["key_id"] = upper_id; }},
      {"key id of another key", [](Json& p, std::string&) { p["key_id"] = "0000000000000000"; }},
      {"short key", [&](Json& p, std::string&) { p["public_key"] = b64url(key.substr(0, 31)); }},
      {"padded key", [](Json& p, std::string&) { p["public_key"] = p["public_key"].get<std::string>() + "="; }},
      {"trailing bits", [&](Json& p, std::string&) { p["public_key"] = odd_bits; }},
      {"url with a slash", [](Json& p, std::string&) { p["url"] = p["url"].get<std::string>() + "/"; }},
      {"url missing", [](Json& p, std::string&) { p.erase("url"); }},
      {"not an object", [](Json& p, std::string&) { p = Json::array(); }},
      {"plain http", [](Json& p, std::string& base) {
         base = "http://" + base.substr(8);
         p["url"] = base;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json pin = good;
    auto settings = f.maker.settings();
    c.change(pin, settings.base_url);
    settings.pin = pin.dump();
    auto client = f.client(settings);
    auto r = client.request_with_retry(get("/catalog?since="));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kUntrusted);
    EXPECT_FALSE(client.fetch_file("/catalog/icons/x.png", 100));
  }
  EXPECT_TRUE(f.maker.requests().empty());
  // The unchanged pin is accepted.
  EXPECT_TRUE(f.client().request_with_retry(get("/catalog?since=")));
}

TEST(ServerPin, TheStandInSignsWithThePinnedKey) {
  MakerServer maker;
  const auto pin = server::check_pin(maker.pin(), maker.base_url());
  ASSERT_TRUE(pin);
  const std::string domain = std::string("zembra.catalog.v1") + '\0';
  const Json envelope = maker.signed_envelope(Json{{"apps", Json::array()}}, domain);
  EXPECT_EQ(envelope["key_id"], pin->key_id);
  const auto payload = server::base64url_decode(envelope["payload"].get<std::string>());
  const auto signature = server::base64url_decode(envelope["signature"].get<std::string>());
  ASSERT_TRUE(payload && signature);
  EXPECT_TRUE(platform::ed25519_verify(pin->public_key, domain + *payload, *signature));
  EXPECT_FALSE(platform::ed25519_verify(pin->public_key, *payload, *signature));
}

TEST(ServerPin, APinThatIsNotJsonIsADefectOfTheBuild) {
  EXPECT_THROW((void)server::check_pin("{", "https://example.org"), std::logic_error);
}

TEST(ServerContext, ConcurrentFirstRequestsShareOneContext) {
  Fixture f;
  auto client = f.client();
  std::shared_ptr<const server::ServerContext> a, b;
  std::thread t1([&] { a = client.build_context().value(); });
  std::thread t2([&] { b = client.build_context().value(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, client.build_context().value());
}

TEST(ServerContext, RequestsShareWarmConnections) {
  Fixture f;
  auto client = f.client();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.request_with_retry(get("/catalog?since=")));
  auto reqs = f.maker.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port);
  EXPECT_EQ(reqs[1].remote_port, reqs[2].remote_port);
}

TEST(ServerRetry, DelayRule) {
  struct Case {
    ServerError error;
    std::uint64_t attempt;
    std::optional<std::chrono::milliseconds> delay;
  };
  const std::vector<Case> cases = {
      {{"network", 0, {}}, 0, 500ms},
      {{"network", 0, {}}, 1, 1500ms},
      {{"network", 0, {}}, 2, std::nullopt},
      {{"timeout", 0, {}}, 0, std::nullopt},
      {{"untrusted_server", 0, {}}, 0, std::nullopt},
      {{"rejected", 503, 7}, 0, 5000ms},
      {{"rejected", 429, 60}, 1, 5000ms},
      {{"rejected", 503, 0}, 0, 0ms},
      {{"rejected", 400, {}}, 0, std::nullopt},
      {{"rejected", 302, {}}, 0, std::nullopt},
      {{"rejected", 599, {}}, 0, 500ms},
      {{"rejected", 600, {}}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.code + " " + std::to_string(c.error.status) + " #" + std::to_string(c.attempt));
    EXPECT_EQ(server::retry_delay(c.error, c.attempt), c.delay);
  }
}

TEST(ServerRetry, RetryAfterDecidesTheWait) {
  struct Case {
    const char* retry_after;
    std::vector<std::chrono::milliseconds> waits;
  };
  const std::vector<Case> cases = {
      {nullptr, {500ms, 1500ms}},         {"7", {5000ms, 5000ms}}, {"+3", {3000ms, 3000ms}},
      {"-3", {500ms, 1500ms}},            {"0", {}},               {"Wed, 21 Oct 2015 07:28:00 GMT", {500ms, 1500ms}},
      {"99999999999999999999", {500ms, 1500ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retry_after ? c.retry_after : "none");
    Fixture f;
    CannedAnswer busy{503, "{}", {}};
    if (c.retry_after) busy.headers.emplace_back("Retry-After", c.retry_after);
    f.maker.queue("/catalog", busy, 3);
    auto r = f.client().request_with_retry(get("/catalog?since="));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kUnavailable);
    EXPECT_EQ(f.maker.requests().size(), 3u);
    EXPECT_EQ(f.waits, c.waits);
  }
}

TEST(ServerRetry, FinalFailuresBecomeCommandErrors) {
  struct Case {
    CannedAnswer answer;
    std::string method;
    std::size_t sends;
    app::CommandError error;
  };
  const std::vector<Case> cases = {
      {{404, R"({"detail":"not_found"})"}, "GET", 1, {"server", "Сервер отклонил операцию."}},
      {{422, ""}, "POST", 1, {"refused", "Сервер отклонил операцию."}},
      // The status decides, also for a body beyond the answer limit.
      {{422, std::string(5000, ' ')}, "POST", 1, {"refused", "Сервер отклонил операцию."}},
      {{422, std::string(5000, ' '), {}, 0ms, true}, "POST", 1, {"refused", "Сервер отклонил операцию."}},
      {{429, "", {{"Retry-After", "1"}}}, "GET", 3, {"server", "Сервер ограничил частоту запросов. Повторите через минуту."}},
      {{302, "", {{"Location", "https://127.0.0.1:1/"}}}, "GET", 1, {"server", "Сервер отклонил операцию."}},
      {{200, ""}, "GET", 1, {"server", "Сервер вернул некорректный ответ."}},
      {{200, "not json"}, "GET", 1, {"server", "Сервер вернул некорректный ответ."}},
      {{200, std::string(100, '[') + std::string(100, ']')}, "GET", 1, {"server", "Сервер вернул некорректный ответ."}},
      // Every method is retried alike.
      {{503, ""}, "POST", 3, kUnavailable},
      {{502, ""}, "POST", 3, kUnavailable},
      {{429, ""}, "POST", 3, {"server", "Сервер ограничил частоту запросов. Повторите через минуту."}},
      {{502, ""}, "GET", 3, kUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.answer.status) + " " + c.method);
    Fixture f;
    f.maker.queue("/catalog/x", c.answer, 3);
    ServerRequest req{c.method, "/catalog/x", c.method == "POST" ? std::optional<Json>(Json::object()) : std::nullopt,
                      1000};
    auto r = f.client().request_with_retry(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(f.maker.requests().size(), c.sends);
  }
}

TEST(ServerRetry, TimeOutIsFinalAndUnreachableIsTriedThrice) {
  Fixture f;
  auto slow = f.maker.settings();
  slow.request_timeout = 1000ms;
  f.maker.queue("/catalog", CannedAnswer{200, "{}", {}, 2500ms});
  auto r = f.client(slow).request_with_retry(get("/catalog?since="));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (app::CommandError{"server", "Сервер не ответил вовремя."}));
  EXPECT_TRUE(f.waits.empty());

  f.maker.stop();
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    f.waits.clear();
    ServerRequest req{method, "/catalog/sightings", std::string(method) == "POST" ? std::optional<Json>(Json::object()) : std::nullopt, 1000};
    auto down = f.client().request_with_retry(req);
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error(), kUnavailable);
    EXPECT_EQ(f.waits, (std::vector<std::chrono::milliseconds>{500ms, 1500ms}));
  }
}

TEST(ServerExchange, AnswerLimitsAndServerCodes) {
  Fixture f;
  auto client = f.client();
  auto context = client.build_context().value();
  const std::string exact = "\"" + std::string(998, 'x') + "\"";  // 1000 bytes
  struct Case {
    CannedAnswer answer;
    std::optional<std::string> code;  // none: success
    std::uint16_t status;
    std::optional<std::uint64_t> retry_after;
  };
  const std::vector<Case> cases = {
      {{200, exact}, std::nullopt, 200, {}},
      {{200, exact, {}, 0ms, true}, std::nullopt, 200, {}},
      {{200, exact + " ", {}, 0ms, true}, "response_too_large", 200, {}},
      {{200, exact + " "}, "response_too_large", 200, {}},
      {{503, std::string(5000, ' '), {{"Retry-After", "2"}}, 0ms, true}, "response_too_large", 503, 2},
      {{409, R"({"detail":"conflict"})"}, "conflict", 409, {}},
      {{409, R"({"detail":""})"}, "", 409, {}},
      {{409, R"({"detail":5})"}, "rejected", 409, {}},
      {{409, R"(["detail"])"}, "rejected", 409, {}},
      {{409, "detail"}, "rejected", 409, {}},
      {{500, "", {{"Retry-After", " 4 "}}}, "rejected", 500, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.body.substr(0, 40));
    f.policies.clear();
    f.maker.queue("/x", c.answer);
    auto r = client.send_request(*context, get("/x", 1000));
    EXPECT_EQ(f.policies.size(), 1u);  // every answer's headers, too large ones too
    if (!c.code) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r.value(), Json(std::string(998, 'x')));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, *c.code);
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().retry_after, c.retry_after);
  }
}

TEST(ServerExchange, ThePolicySeesEveryHeaderOfATooLargeAnswer) {
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    Fixture f;
    auto client = f.client();
    f.maker.queue("/x", CannedAnswer{200, std::string(5000, ' '), {{"x-zembra-minimum", "1.0.0"}}, 0ms, chunked});
    auto r = client.send_request(*client.build_context().value(), get("/x", 1000));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "response_too_large");
    ASSERT_EQ(f.policies.size(), 1u);
    EXPECT_EQ(platform::find_header(f.policies[0], "x-zembra-minimum"), "1.0.0");
  }
}

TEST(ServerExchange, HeadersTravelWithEveryRequest) {
  Fixture f;
  auto client = f.client();
  ASSERT_TRUE(client.request_with_retry(get("/catalog?since=")));
  ASSERT_TRUE(client.request_with_retry(ServerRequest{"POST", "/catalog/sightings", Json{{"apps", Json::array()}}, 1000}));
  auto reqs = f.maker.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/v1/catalog?since=");
  for (auto& r : reqs) {
    EXPECT_EQ(r.headers["x-zembra-platform"], "linux");
    EXPECT_EQ(r.headers["user-agent"], "Tamrisk/0.14.43");
    EXPECT_EQ(r.headers["x-zembra-update"], "on");
  }
  EXPECT_FALSE(reqs[0].headers.contains("content-type"));
  EXPECT_EQ(reqs[1].headers["content-type"], "application/json");
  EXPECT_EQ(Json::parse(reqs[1].body), (Json{{"apps", Json::array()}}));
}

TEST(ServerExchange, PolicyHeadersReachTheUpdateState) {
  MakerServer maker;
  Client client(maker.settings());  // the program's own hooks
  auto& update = app_update::UpdateGlobals::process();
  maker.set_extra_headers({{"x-zembra-minimum", "999.0.0"}});
  maker.queue("/x", CannedAnswer{404, ""});
  EXPECT_FALSE(client.request_with_retry(get("/x")));
  EXPECT_TRUE(update.required.load());
  maker.set_extra_headers({{"x-zembra-minimum", "0.0.1"}});
  EXPECT_TRUE(client.request_with_retry(get("/catalog?since=")));
  EXPECT_FALSE(update.required.load());
  EXPECT_EQ(maker.requests().back().headers["x-zembra-update"], update.update_header_value());
}

TEST(ServerFiles, FetchFile) {
  Fixture f;
  auto client = f.client();
  const std::string png = MakerServer::sample_png("icon");
  const std::string name = f.maker.add_icon(png);
  auto ok = client.fetch_file("/catalog/icons/" + name + ".png", png.size());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok.value(), png);
  struct Case {
    std::string path;
    std::size_t limit;
    app::CommandError error;
  };
  const std::vector<Case> cases = {
      {"/catalog/icons/" + name + ".png", png.size() - 1, {"server", "Сервер вернул слишком большой файл."}},
      {"/catalog/icons/" + std::string(64, '0') + ".png", 1000, {"server", "Файл на сервере не найден."}},
  };
  for (const auto& c : cases) {
    auto r = client.fetch_file(c.path, c.limit);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(f.policies.size(), 3u);
  f.maker.stop();
  auto down = client.fetch_file("/catalog/icons/" + name + ".png", 1000);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error(), kUnavailable);
  EXPECT_TRUE(f.waits.empty());
}

}  // namespace
}  // namespace tamrisk
