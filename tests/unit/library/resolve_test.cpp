// The sealed resolve of catalog keys: the opening of a known answer, every way
// a spoiled answer of the stand-in is refused, the envelope's checks in their
// order, the request body and the key list rule.
#include <gtest/gtest.h>

#include "fakes/maker_server/maker_server.hpp"
#include "library/catalog_resolve.hpp"
#include "platform/crypto.hpp"
#include "support/test_support.hpp"

namespace tamrisk::catalog {
namespace {

using test::MakerServer;
using test::ResolveTamper;

const app::CommandError kAnswerError{"catalog_answer", "Сервер прислал непроверяемый ответ. Повторите позже."};
const app::CommandError kInvalid{"invalid_request", "Некорректный запрос к библиотеке сервера."};
app::CommandError untrusted(std::string text) { return {"untrusted_answer", std::move(text)}; }

using test::quiet_hooks;

std::string key_number(std::size_t i) { return MakerServer::sample_key(i); }

// The known answer: the client secret and server key of RFC 7748's example,
// sealed by an independent implementation at issued_at 1700000000.
const platform::X25519Key kSecret = [] {
  platform::X25519Key k{};
  const std::string bytes = test::unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  std::copy(bytes.begin(), bytes.end(), k.begin());
  return k;
}();
const std::string kClientKey = "hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo";
const std::string kServerKey = "3p7bfXt9wbTTW2HC7OQ1Nz-DQ8hbeGdNrfx-FG-IK08";
const std::uint64_t kIssuedAt = 1700000000;

Json known_payload() {
  return Json{{"issued_at", kIssuedAt},
              {"protocol", "zembra.catalog.v1"},
              {"client_key", kClientKey},
              {"server_key", kServerKey},
              {"nonce", "AAECAwQFBgcICQoL"},
              {"sealed",
               "YqYlp_yCEgf_cDH_MjfqSkGjYfmGDcnSsHgNa4wTZ91QqKeW2VT1FrT1BjcRgcMaFSmTCnQmxfnJdXLl52b10-gJ5-CcePGuJOIiA2sdTokL_"
               "1dIA2b9zyBN1Bmqcm6WRn4hhmJsaNkMUl7bL_4g5_wPQmCo6CWw6W7Ou7n9"}};
}
const std::vector<std::string> kKnownKeys = {"00000000-0000-4000-8000-000000000000"};

TEST(ResolveOpen, KnownAnswerAndItsAdditionalData) {
  EXPECT_EQ(resolve_aad(kClientKey, kIssuedAt, kServerKey),
            "{\"client_key\":\"" + kClientKey +
                "\",\"issued_at\":1700000000,\"protocol\":\"zembra.catalog.v1\",\"server_key\":\"" + kServerKey + "\"}");
  auto apps = open_resolve_answer(known_payload(), kSecret, kKnownKeys, kIssuedAt);
  ASSERT_TRUE(apps) << apps.error().message;
  ASSERT_EQ(apps->size(), 1u);
  EXPECT_EQ(apps->front(), (ResolvedApp{kKnownKeys[0], "com.example.app0", "1000"}));
  EXPECT_EQ(apps->front().to_take_item().dump(),
            R"({"key":"00000000-0000-4000-8000-000000000000","bundleId":"com.example.app0","appStoreId":"1000"})");
}

TEST(ResolveOpen, FreshnessWindowIncludesItsLimits) {
  for (auto [now, ok] : std::vector<std::pair<std::uint64_t, bool>>{
           {kIssuedAt + 300, true}, {kIssuedAt - 300, true}, {kIssuedAt + 301, false}, {kIssuedAt - 301, false}, {0, false}})
    EXPECT_EQ(open_resolve_answer(known_payload(), kSecret, kKnownKeys, now).ok(), ok) << now;
}

TEST(ResolveOpen, PayloadFaults) {
  struct Case {
    const char* what;
    std::function<void(Json&)> spoil;
  };
  const std::vector<Case> cases = {
      {"issued_at as text", [](Json& p) { p["issued_at"] = "1700000000"; }},
      {"issued_at negative", [](Json& p) { p["issued_at"] = -1; }},
      {"issued_at fraction", [](Json& p) { p["issued_at"] = 1700000000.0; }},
      {"no issued_at", [](Json& p) { p.erase("issued_at"); }},
      {"other protocol", [](Json& p) { p["protocol"] = "zembra.catalog.v2"; }},
      {"other client key", [](Json& p) { p["client_key"] = kServerKey; }},
      {"server key of 31 bytes", [](Json& p) { p["server_key"] = server::base64url_encode(std::string(31, 'k')); }},
      {"nonce of 11 bytes", [](Json& p) { p["nonce"] = server::base64url_encode(std::string(11, 'n')); }},
      {"padded nonce", [](Json& p) { p["nonce"] = "AAECAwQFBgcICQoL=="; }},
      {"no sealed", [](Json& p) { p.erase("sealed"); }},
      {"sealed as number", [](Json& p) { p["sealed"] = 5; }},
      {"other issued_at under the seal", [](Json& p) { p["issued_at"] = kIssuedAt + 1; }},
      {"zero server key", [](Json& p) { p["server_key"] = server::base64url_encode(std::string(32, '\0')); }},
      {"not an object", [](Json& p) { p = Json::array(); }},
  };
  for (const auto& c : cases) {
    Json p = known_payload();
    c.spoil(p);
    auto r = open_resolve_answer(p, kSecret, kKnownKeys, kIssuedAt);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), kAnswerError) << c.what;
  }
  // The seal is bound to the batch: a key outside it fails the answer.
  EXPECT_FALSE(open_resolve_answer(known_payload(), kSecret, {key_number(1)}, kIssuedAt));
}

TEST(ResolveOpen, AnswerElements) {
  const std::vector<std::string> keys = {key_number(1)};
  auto element = [&](Json change) {
    Json e = {{"key", keys[0]}, {"bundle_id", "com.example.a"}, {"app_store_id", "42"}};
    e.update(change);
    return e;
  };
  EXPECT_TRUE(parse_answer(element(Json::object()), keys));
  EXPECT_TRUE(parse_answer(element({{"bundle_id", std::string(255, 'a')}}), keys));
  for (const Json& change : {Json{{"app_store_id", "0123"}}, Json{{"app_store_id", "123456789012345678901"}},
                             Json{{"app_store_id", 42}}, Json{{"bundle_id", "com/example"}},
                             Json{{"bundle_id", ""}}, Json{{"bundle_id", std::string(256, 'a')}},
                             Json{{"key", key_number(2)}}, Json{{"key", nullptr}}})
    EXPECT_FALSE(parse_answer(element(change), keys)) << change.dump();
}

TEST(ResolveKeys, ListRule) {
  std::vector<std::string> many;
  for (std::size_t i = 0; i < 301; ++i) many.push_back(key_number(i));
  const std::string lower = "abcdef01-2345-4789-abcd-ef0123456789";
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(validate_keys({lower, upper}, 300));  // case matters for duplicates
  EXPECT_TRUE(validate_keys(std::vector<std::string>(many.begin(), many.end() - 1), 300));
  for (const auto& keys : std::vector<std::vector<std::string>>{
           {}, many, {lower, lower}, {"abcdef012-345-4789-abcd-ef0123456789"}, {lower + "0"}, {"abcdef01-2345-4789-abcd-ef012345678g"}}) {
    auto r = validate_keys(keys, 300);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kInvalid);
  }
}

struct StandIn {
  MakerServer maker;
  server::Client client{maker.settings(), quiet_hooks()};
};

TEST(ResolveExchange, RequestBodyAndResolvedKeys) {
  StandIn s;
  s.maker.set_resolution(key_number(7), "com.example.seven", "7");
  const std::vector<std::string> batch = {key_number(7), "ABCDEF01-2345-4789-ABCD-EF0123456789"};
  auto apps = resolve(s.client, batch);
  ASSERT_TRUE(apps) << apps.error().message;
  EXPECT_EQ(*apps, (std::vector<ResolvedApp>{{key_number(7), "com.example.seven", "7"}}));
  ASSERT_TRUE(resolve(s.client, batch));

  const auto sent = s.maker.requests("/catalog/resolve");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  const Json body = Json::parse(sent[0].body);
  EXPECT_EQ(sent[0].body.find("\"client_key\""), 1u);  // members in byte order
  EXPECT_EQ(body["keys"], Json(batch));
  EXPECT_EQ(body["client_key"].get<std::string>().size(), 43u);
  EXPECT_NE(body["client_key"], Json::parse(sent[1].body)["client_key"]);  // one key pair per request
}

TEST(ResolveExchange, EverySpoiledAnswerIsRefused) {
  StandIn s;
  s.maker.set_resolution(key_number(1), "com.example.one", "1");
  const std::vector<std::string> batch = {key_number(1)};
  const std::vector<std::pair<ResolveTamper, app::CommandError>> cases = {
      {ResolveTamper::payload_byte, untrusted("Подпись ответа сервера не подтверждена.")},
      {ResolveTamper::signature, untrusted("Некорректная подпись.")},
      {ResolveTamper::key_id, untrusted("Ключ подписи сервера не совпадает с доверенным ключом сборки.")},
      {ResolveTamper::client_key, kAnswerError},
      {ResolveTamper::aad, kAnswerError},
      {ResolveTamper::truncated_tag, kAnswerError},
      {ResolveTamper::zero_server_key, kAnswerError},
      {ResolveTamper::unknown_key, kAnswerError},
      {ResolveTamper::duplicate_member, kAnswerError},
      {ResolveTamper::bad_store_id, kAnswerError},
  };
  for (const auto& [tamper, error] : cases) {
    s.maker.set_resolve_tamper(tamper);
    auto r = resolve(s.client, batch);
    ASSERT_FALSE(r) << static_cast<int>(tamper);
    EXPECT_EQ(r.error(), error) << static_cast<int>(tamper);
  }
  s.maker.set_resolve_tamper(ResolveTamper::none);
  for (std::int64_t offset : {-1000, 1000}) {
    s.maker.set_resolve_clock_offset(offset);
    auto r = resolve(s.client, batch);
    ASSERT_FALSE(r) << offset;
    EXPECT_EQ(r.error(), kAnswerError);
  }
  s.maker.set_resolve_clock_offset(-200);
  EXPECT_TRUE(resolve(s.client, batch));
}

TEST(ResolveExchange, NoRandomBytesSendsNothing) {
  StandIn s;
  ResolveSources sources;
  sources.random = [](std::uint8_t*, std::size_t) { return false; };
  auto r = resolve(s.client, {key_number(1)}, sources);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (app::CommandError{"random", "Не удалось подготовить защищённый запрос."}));
  EXPECT_TRUE(s.maker.requests("/catalog/resolve").empty());
}

TEST(ResolveEnvelope, ChecksInTheirOrder) {
  MakerServer maker;
  const std::string pin = maker.pin();
  const Json good = maker.signed_envelope(Json{{"a", 1}}, kSignatureDomain);
  ASSERT_EQ(server::verify_envelope(good, kSignatureDomain, pin).value(), (Json{{"a", 1}}));

  auto pin_with_key = [&](std::string key) {
    Json p = Json::parse(pin);
    p["public_key"] = server::base64url_encode(key);
    return p.dump();
  };
  std::string not_a_point(32, '\0');
  not_a_point[0] = 2;
  std::string small_order(32, '\0');
  small_order[0] = 1;
  auto signed_bytes = [&](std::string payload) {
    return Json{{"key_id", good["key_id"]},
                {"payload", server::base64url_encode(payload)},
                {"signature", server::base64url_encode(maker.sign(std::string(kSignatureDomain) + payload))}};
  };
  Json no_id = good;
  no_id.erase("key_id");
  Json bad_payload = good;
  bad_payload["payload"] = "a+b";
  Json short_sig = good;
  short_sig["signature"] = server::base64url_encode(maker.sign("x").substr(0, 63));
  Json other_domain = maker.signed_envelope(Json{{"a", 1}}, "zembra.catalog.v1");
  struct Case {
    Json envelope;
    std::string pin;
    std::string text;
  };
  const std::vector<Case> cases = {
      {no_id, pin, "Ключ подписи сервера не совпадает с доверенным ключом сборки."},
      {Json::array(), pin, "Ключ подписи сервера не совпадает с доверенным ключом сборки."},
      {good, pin_with_key(std::string(31, 'k')), "Некорректный доверенный ключ."},
      {bad_payload, pin, "Некорректный ответ сервера."},
      {short_sig, pin, "Некорректная подпись."},
      {good, pin_with_key(not_a_point), "Некорректный ключ."},
      {good, pin_with_key(small_order), "Подпись ответа сервера не подтверждена."},
      {other_domain, pin, "Подпись ответа сервера не подтверждена."},
      {signed_bytes("{\"a\":1,\"a\":2}"), pin, "Некорректный ответ сервера."},
      {signed_bytes("not json"), pin, "Некорректный ответ сервера."},
  };
  for (const auto& c : cases) {
    auto r = server::verify_envelope(c.envelope, kSignatureDomain, c.pin);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), untrusted(c.text));
  }
  EXPECT_THROW((void)server::verify_envelope(good, kSignatureDomain, "not json"), std::logic_error);
}

}  // namespace
}  // namespace tamrisk::catalog
