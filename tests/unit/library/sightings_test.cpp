// The sightings report and the icon uploads: their checks, their bodies on
// the wire and how the answers of the stand-in server are read.
#include <gtest/gtest.h>

#include "fakes/maker_server/maker_server.hpp"
#include "library/catalog.hpp"
#include "platform/crypto.hpp"

namespace tamrisk::catalog {
namespace {

using test::CannedAnswer;
using test::MakerServer;

const app::CommandError kInvalid{"invalid_request", "Некорректный запрос к библиотеке сервера."};
const std::string kUdid25 = "00008110-001A2B3C4D5E6F70";

using test::quiet_hooks;

SeenApp seen(std::string id, std::string name = "Имя") { return {std::move(id), "123", std::move(name), " 1.0 ", false}; }

std::vector<SeenApp> many(std::size_t n) {
  std::vector<SeenApp> apps;
  for (std::size_t i = 0; i < n; ++i) apps.push_back(seen("com.example.a" + std::to_string(i)));
  return apps;
}

IconItem icon(std::string id, const std::string& png) {
  return {std::move(id), "data:image/png;base64," + platform::base64_encode(png)};
}

TEST(Sightings, TheReportIsCheckedBeforeAnythingIsSent) {
  struct Case {
    const char* what;
    std::string udid;
    std::vector<SeenApp> apps;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"udid of 25 with a dash", kUdid25, many(1), true},
      {"udid of 40", std::string(40, 'f'), many(1), true},
      {"udid of 24", kUdid25.substr(1), many(1), false},
      {"udid of 26", kUdid25 + "0", many(1), false},
      {"udid with a letter past f", std::string(39, 'f') + "g", many(1), false},
      {"no apps", kUdid25, {}, false},
      {"300 apps", kUdid25, many(300), true},
      {"301 apps", kUdid25, many(301), false},
      {"the same bundle id twice", kUdid25, {seen("a.b"), seen("a.b")}, false},
      {"the same bundle id in other case", kUdid25, {seen("a.b"), seen("A.B")}, true},
      {"bundle id with a space", kUdid25, {seen("a b")}, false},
      {"store id with a leading zero", kUdid25, {{"a.b", "0123", "n", "", false}}, false},
      {"store id of 21 digits", kUdid25, {{"a.b", std::string(21, '1'), "n", "", false}}, false},
  };
  for (const auto& c : cases) {
    auto r = build_sightings_request(c.udid, c.apps, std::nullopt);
    EXPECT_EQ(r.ok(), c.ok) << c.what;
    if (!r.ok()) {
      EXPECT_EQ(r.error(), kInvalid) << c.what;
    }
  }
}

TEST(Sightings, BodyShape) {
  const std::vector<SeenApp> apps = {seen("a.b", "  "), {"c.d", "9", " Два  слова ", "2.0", true}};
  auto with = build_sightings_request(kUdid25, apps, SeenDevice{"iPhone14,5", "  iPhone  13 "});
  ASSERT_TRUE(with);
  EXPECT_EQ(with->dump(),
            R"({"apps":[{"app_store_id":"123","bundle_id":"a.b","name":"a.b","placeholder":false,"version":"1.0"},)"
            R"({"app_store_id":"9","bundle_id":"c.d","name":"Два слова","placeholder":true,"version":"2.0"}],)"
            R"("label":"iPhone 13","model":"iPhone14,5","udid":")" + kUdid25 + "\"}");
  auto no_label = build_sightings_request(kUdid25, apps, SeenDevice{"iPhone14,5", " "});
  EXPECT_FALSE(no_label->contains("label"));
  EXPECT_TRUE(no_label->contains("model"));
  auto bad_model = build_sightings_request(kUdid25, apps, SeenDevice{"iPhone 14", "x"});
  ASSERT_TRUE(bad_model);
  EXPECT_FALSE(bad_model->contains("model"));
  EXPECT_FALSE(bad_model->contains("label"));
}

struct Uploads : ::testing::Test {
  MakerServer maker;
  server::Client client{maker.settings(), quiet_hooks()};
};

TEST_F(Uploads, ARefusedReportIsSentOnceMoreWithoutTheDevice) {
  // The status alone makes the refusal, whatever the body: also one beyond
  // the answer limit.
  for (const CannedAnswer& refusal : {CannedAnswer{422, R"({"detail":"unknown_model"})"},
                                      CannedAnswer{422, std::string(70'000, ' ')},
                                      CannedAnswer{422, std::string(70'000, ' '), {}, {}, /*chunked=*/true}}) {
    SCOPED_TRACE(refusal.body.size());
    const auto before = maker.requests("/catalog/sightings").size();
    maker.queue("/catalog/sightings", refusal);
    auto r = catalog_report(client, kUdid25, many(2), SeenDevice{"iPhone14,5", "iPhone 13"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value(), (std::vector<std::string>{"com.example.a0", "com.example.a1"}));
    auto sent = maker.requests("/catalog/sightings");
    ASSERT_EQ(sent.size(), before + 2);
    EXPECT_TRUE(Json::parse(sent[before].body).contains("label"));
    const Json second = Json::parse(sent[before + 1].body);
    EXPECT_FALSE(second.contains("model"));
    EXPECT_FALSE(second.contains("label"));
    EXPECT_EQ(second["apps"], Json::parse(sent[before].body)["apps"]);
  }

  // Without a device (or with a refused model) the refusal is final.
  const auto before = maker.requests("/catalog/sightings").size();
  for (const std::optional<SeenDevice>& device : {std::optional<SeenDevice>{}, std::optional<SeenDevice>{{"bad model", ""}}}) {
    maker.queue("/catalog/sightings", CannedAnswer{422, ""});
    auto refused = catalog_report(client, kUdid25, many(1), device);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (app::CommandError{"refused", "Сервер отклонил операцию."}));
  }
  EXPECT_EQ(maker.requests("/catalog/sightings").size(), before + 2);
}

TEST_F(Uploads, NeedIconsKeepsOnlyReportedBundleIds) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"({"need_icons":["com.example.a1",5,"other.app","com.example.a1","COM.EXAMPLE.A0"]})",
       {"com.example.a1", "com.example.a1"}},
      {R"({"other":1})", {}},
      {R"({"need_icons":"com.example.a0"})", {}},
      {R"(["com.example.a0"])", {}},
  };
  for (const auto& [body, want] : cases) {
    maker.queue("/catalog/sightings", CannedAnswer{200, body});
    auto r = catalog_report(client, kUdid25, many(2), std::nullopt);
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r.value(), want) << body;
  }
  EXPECT_EQ(catalog_report(client, "short", many(1), std::nullopt).error(), kInvalid);
  EXPECT_EQ(maker.requests().size(), cases.size());
}

TEST(IconItems, OnlyPngDataUrlsOfBoundedSizeAreUploaded) {
  const std::string png = MakerServer::sample_png("x");
  const std::string largest = MakerServer::sample_png(std::string(kMaxIconBytes - 8, 'x'));
  struct Case {
    const char* what;
    IconItem item;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"png", icon("a.b", png), true},
      {"262144 bytes", icon("a.b", largest), true},
      {"one byte more", icon("a.b", largest + "x"), false},
      {"jpeg bytes", icon("a.b", "\xff\xd8\xff\xe0 jpeg data"), false},
      {"jpeg media type", {"a.b", "data:image/jpeg;base64," + platform::base64_encode(png)}, false},
      {"seven bytes", icon("a.b", png.substr(0, 7)), false},
      {"stray bits", {"a.b", "data:image/png;base64,iVBORw0KGgp="}, false},
      {"bad bundle id", icon("a b", png), false},
  };
  for (const auto& c : cases) {
    auto o = icon_upload_item(c.item);
    EXPECT_EQ(o.has_value(), c.kept) << c.what;
    if (o.has_value()) {
      EXPECT_EQ((*o)["png"], c.item.data_url.substr(22)) << c.what;
      EXPECT_EQ(o->begin().key(), "bundle_id");
    }
  }
}

TEST_F(Uploads, IconsGoTwoPerBodyAndAFailedBodyIsReported) {
  std::vector<IconItem> items;
  for (int i = 0; i < 5; ++i) items.push_back(icon("app" + std::to_string(i), MakerServer::sample_png(std::to_string(i))));
  items.insert(items.begin() + 1, IconItem{"dropped", "data:text/plain;base64,"});
  maker.queue("/catalog/icons", CannedAnswer{200, R"({"accepted":["app0","app1"]})"});
  maker.queue("/catalog/icons", CannedAnswer{400, ""});
  maker.queue("/catalog/icons", CannedAnswer{200, R"({"accepted":"app4"})"});
  auto r = catalog_icons(client, items);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->serialize().dump(), R"({"accepted":["app0","app1"],"failed":["app2","app3"]})");
  auto sent = maker.requests("/catalog/icons");
  ASSERT_EQ(sent.size(), 3u);
  std::vector<std::size_t> sizes;
  for (const auto& s : sent) sizes.push_back(Json::parse(s.body)["icons"].size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 2, 1}));

  // The stand-in keeps what it accepts.
  auto normal = catalog_icons(client, {items[0]});
  ASSERT_TRUE(normal);
  EXPECT_EQ(normal->accepted, std::vector<std::string>{"app0"});
  EXPECT_EQ(maker.uploaded_icons().at("app0"), MakerServer::sample_png("0"));

  EXPECT_EQ(catalog_icons(client, std::vector<IconItem>(17, items[0])).error(), kInvalid);
  auto nothing = catalog_icons(client, {IconItem{"x", "junk"}});
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->accepted.empty() && nothing->failed.empty());
  EXPECT_EQ(maker.requests("/catalog/icons").size(), 4u);
}

}  // namespace
}  // namespace tamrisk::catalog
