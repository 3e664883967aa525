// The icon cache, catalog_icon_data against the stand-in server, and the
// "appicon" scheme's answers.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "fakes/maker_server/maker_server.hpp"
#include "library/app_icons.hpp"
#include "library/catalog.hpp"
#include "library_fixture.hpp"
#include "platform/crypto.hpp"

namespace tamrisk::app_icons {
namespace {

namespace fs = std::filesystem;
using library::test_support::DataFolderApp;
using library::test_support::inode_of;
using test::CannedAnswer;
using test::MakerServer;

const std::string kPng = MakerServer::sample_png("first icon");
const std::string kOtherPng = MakerServer::sample_png("second icon, longer");

struct Icons : ::testing::Test {
  test::TempFolder root;
  DataFolderApp app{root.path()};
  fs::path dir() const { return root.path() / "CatalogIcons"; }
  fs::path file_of(const std::string& png) const { return dir() / (platform::sha256_hex(png) + ".png"); }
  void cache(const std::string& png) { test::write_file(file_of(png), png); }
  // Catalog.json with (match, icon) pairs; the scheme does not look at its origin.
  void catalog(const std::vector<std::pair<std::string, std::string>>& entries) {
    Json apps = Json::array();
    for (const auto& [bundle, png] : entries)
      apps.push_back(Json{{"match", match_key(bundle)}, {"iconSha256", platform::sha256_hex(png)}});
    test::write_file(root.path() / "Catalog.json", Json{{"apps", apps}}.dump());
  }
  shell::SchemeResponse serve(const std::string& uri, const std::string& method = "GET") {
    shell::SchemeResponse out;
    serve_icon(app, {uri, "", method}, [&](shell::SchemeResponse r) { out = std::move(r); });
    return out;
  }
};

TEST_F(Icons, OnlyVerifiedFilesCount) {
  const std::string big = MakerServer::sample_png(std::string(catalog::kMaxIconBytes - 7, 'x'));
  struct Case {
    const char* what;
    std::string bytes;
    std::string name;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"png", kPng, platform::sha256_hex(kPng), true},
      {"seven bytes", kPng.substr(0, 7), platform::sha256_hex(kPng.substr(0, 7)), false},
      {"262145 bytes", big, platform::sha256_hex(big), false},
      {"another name", kPng, platform::sha256_hex(kOtherPng), false},
      {"no signature", "not a png file", platform::sha256_hex("not a png file"), false},
  };
  for (const auto& c : cases) {
    test::write_file(dir() / "f.png", c.bytes);
    EXPECT_EQ(read_verified_icon(dir() / "f.png", c.name).has_value(), c.valid) << c.what;
  }
  const std::string largest = big.substr(0, catalog::kMaxIconBytes);
  EXPECT_TRUE(is_valid_icon(largest, platform::sha256_hex(largest)));
}

TEST_F(Icons, StoringADataUrlWritesTheFileOnce) {
  const auto name = icon_data_url(app, png_data_url(kPng));
  ASSERT_EQ(name, platform::sha256_hex(kPng));
  const auto inode = inode_of(file_of(kPng));
  EXPECT_EQ(icon_data_url(app, png_data_url(kPng)), name);
  EXPECT_EQ(inode_of(file_of(kPng)), inode);
  for (const std::string& bad : {"data:image/jpeg;base64," + platform::base64_encode(kPng),
                                 png_data_url("\xff\xd8\xff\xe0 jpeg"), std::string("data:image/png;base64,iVBORw0KGgp=")})
    EXPECT_FALSE(icon_data_url(app, bad)) << bad;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
}

TEST_F(Icons, SchemeAnswers) {
  cache(kPng);
  cache(kOtherPng);
  catalog({{"com.example.one", kPng}, {"com.example.two", kOtherPng}, {"com.example.one", kOtherPng}});
  const std::string one = platform::sha256_hex(kPng);
  struct Case {
    std::string uri;
    std::string method;
    int status;
    std::string body;
    std::string cache_control;
  };
  const std::vector<Case> cases = {
      // The later of two entries with one match key wins.
      {"appicon://localhost/com.example.one", "GET", 200, kOtherPng, "max-age=3600"},
      {"appicon://localhost/com.example.two?x=1", "GET", 200, kOtherPng, "max-age=3600"},
      {"appicon://localhost/com.example.two?s=" + one, "GET", 200, kPng, "max-age=31536000, immutable"},
      // The named file is missing: the bundle id's icon, kept for a year as a named request is.
      {"appicon://localhost/com.example.two?s=" + std::string(64, 'e'), "GET", 200, kOtherPng,
       "max-age=31536000, immutable"},
      {"appicon://localhost/com.example.two?s=" + one.substr(1), "GET", 404, "", ""},
      {"appicon://localhost/com.example.two?s=" + std::string(63, 'e') + "E", "GET", 404, "", ""},
      {"appicon://localhost/com.example.one", "POST", 404, "", ""},
      {"appicon://localhost/com.example.unknown", "GET", 404, "", ""},
      {"appicon://localhost/", "GET", 404, "", ""},
      {"appicon://localhost/a%20b", "GET", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.uri);
    const auto r = serve(c.uri, c.method);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status != 200) {
      EXPECT_TRUE(r.headers.empty());
      continue;
    }
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Content-Type", "image/png"}, {"X-Content-Type-Options", "nosniff"}, {"Cache-Control", c.cache_control}}));
  }
}

TEST_F(Icons, ARewrittenCatalogIsSeenWithoutARestart) {
  cache(kPng);
  cache(kOtherPng);
  catalog({{"com.example.one", kPng}});
  EXPECT_EQ(serve("appicon://localhost/com.example.one").body, kPng);
  catalog({{"com.example.one", kOtherPng}, {"com.example.zzz", kPng}});
  EXPECT_EQ(serve("appicon://localhost/com.example.one").body, kOtherPng);
  // A named file whose content no longer matches its name is not served by name.
  test::write_file(file_of(kPng), kOtherPng);
  EXPECT_EQ(serve("appicon://localhost/com.example.zzz?s=" + platform::sha256_hex(kPng)).status, 404);
}

TEST_F(Icons, TheHandlerAnswersFromATask) {
  cache(kPng);
  std::promise<shell::SchemeResponse> done;
  appicon_protocol(app, {"appicon://localhost/x.y?s=" + platform::sha256_hex(kPng), "/x.y", "GET"},
                   [&](shell::SchemeResponse r) { done.set_value(std::move(r)); });
  const auto r = done.get_future().get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kPng);
}

struct IconData : Icons {
  MakerServer maker;
  // Missing icons are fetched side by side, so the pauses arrive from several threads.
  std::mutex pauses_mutex;
  std::vector<std::chrono::milliseconds> pauses_seen;
  server::Client client{maker.settings(), hooks()};
  server::Hooks hooks() {
    server::Hooks h;
    h.update_word = [] { return std::string("on"); };
    h.apply_policy = [](const platform::HttpHeaders&) {};
    h.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(pauses_mutex);
      pauses_seen.push_back(d);
    };
    return h;
  }
  std::vector<std::chrono::milliseconds> pauses() {
    std::lock_guard lock(pauses_mutex);
    return pauses_seen;
  }
};

TEST_F(IconData, DownloadsMissingIconsAndCachesThem) {
  const std::string present = maker.add_icon(kPng);
  const std::string missing_a(64, 'a'), missing_b(64, 'b');
  auto r = catalog::catalog_icon_data(app, client, {missing_a, present, missing_b});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_FALSE((*r)[0]);
  EXPECT_EQ((*r)[1], png_data_url(kPng));
  EXPECT_FALSE((*r)[2]);
  EXPECT_EQ(maker.requests("/catalog/icons/" + missing_a).size(), 2u);
  EXPECT_EQ(maker.requests("/catalog/icons/" + missing_b).size(), 2u);
  EXPECT_EQ(pauses(), (std::vector<std::chrono::milliseconds>(2, std::chrono::seconds(1))));
  EXPECT_EQ(test::read_file(file_of(kPng)), kPng);

  // Answered from the cache now, without the server.
  auto again = catalog::catalog_icon_data(app, client, {present});
  EXPECT_EQ(again.value()[0], png_data_url(kPng));
  EXPECT_EQ(maker.requests("/catalog/icons/" + present).size(), 1u);

  // A damaged cached file is downloaded again and replaced.
  test::write_file(file_of(kPng), "damaged");
  EXPECT_EQ(catalog::catalog_icon_data(app, client, {present}).value()[0], png_data_url(kPng));
  EXPECT_EQ(test::read_file(file_of(kPng)), kPng);
}

TEST_F(IconData, DownloadedBytesAreVerified) {
  const std::string name = platform::sha256_hex(kOtherPng);
  for (const std::string& wrong : {kPng, std::string("not a png at all")}) {
    maker.queue("/catalog/icons/" + name, CannedAnswer{200, wrong});
    maker.queue("/catalog/icons/" + name, CannedAnswer{200, wrong});
    auto r = catalog::catalog_icon_data(app, client, {name});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->at(0));
    EXPECT_FALSE(fs::exists(dir() / (name + ".png")));
  }
}

TEST_F(IconData, BadIdsAreRefused) {
  const app::CommandError invalid{"invalid_request", "Некорректный запрос к библиотеке сервера."};
  EXPECT_EQ(catalog::catalog_icon_data(app, client, std::vector<std::string>(49, std::string(64, 'a'))).error(), invalid);
  EXPECT_EQ(catalog::catalog_icon_data(app, client, {std::string(64, 'A')}).error(), invalid);
  EXPECT_TRUE(catalog::catalog_icon_data(app, client, {}).value().empty());
  EXPECT_TRUE(maker.requests().empty());
}

}  // namespace
}  // namespace tamrisk::app_icons
