// The catalog: cleaning of the server's items, Catalog.json, and the two
// listing commands against the stand-in of the maker's server.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fakes/maker_server/maker_server.hpp"
#include "library/catalog.hpp"
#include "library_fixture.hpp"

namespace tamrisk::catalog {
namespace {

namespace fs = std::filesystem;
using library::test_support::DataFolderApp;
using library::test_support::inode_of;
using test::CannedAnswer;
using test::MakerServer;

const std::string kRevA(64, 'a');
const std::string kRevB(64, 'b');

Json item(std::string key, Json name) {
  return Json{{"key", std::move(key)}, {"name", std::move(name)}};
}
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}
std::string key_of(std::size_t i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08zx-0000-4000-8000-000000000000", i);
  return buf;
}

TEST(CatalogText, CleanText) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string clean;
  };
  const std::vector<Case> cases = {
      {"  два  слова\tи\n ещё ", 120, "два слова и ещё"},
      {"a\u00a0b\u2003c\u3000", 10, "a b c"},
      {"   ", 10, ""},
      {std::string(50, 'x'), 40, std::string(40, 'x')},
      {repeat("ж", 50), 40, repeat("ж", 40)},  // characters, not bytes
      {"ab cd", 3, "ab "},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_text(c.text, c.limit), c.clean) << c.text;
}

TEST(CatalogItems, ServerItemsAreCheckedAndCleaned) {
  const std::string upper_key = "ABCDEF01-2345-6789-ABCD-EF0123456789";
  Json full = item(upper_key, " Имя  приложения\t ");
  full["tag"] = "   ";
  full["version"] = 5;
  full["group"] = " Игры ";
  full["keywords"] = "a  b";
  full["icon_sha256"] = std::string(64, 'A');
  full["match"] = std::string(64, 'c');
  auto app = CatalogApp::from_server(full);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->to_json().dump(),
            R"({"key":"ABCDEF01-2345-6789-ABCD-EF0123456789","name":"Имя приложения","tag":null,"version":"",)"
            R"("group":"Игры","keywords":"a b","iconSha256":null,"match":")" + std::string(64, 'c') + "\"}");

  const std::vector<Json> skipped = {
      Json::array(),
      item(upper_key, "   "),
      item(upper_key, 5),
      item("abcdef01-2345-6789-abcd-ef012345678", "x"),
      item("abcdef01_2345-6789-abcd-ef0123456789", "x"),
      item("abcdef01-2345-6789-abcd-ef012345678g", "x"),
  };
  for (const auto& s : skipped) EXPECT_FALSE(CatalogApp::from_server(s)) << s.dump();
  EXPECT_EQ(CatalogApp::from_server(item(upper_key, std::string(130, 'n')))->name, std::string(120, 'n'));
}

TEST(CatalogItems, DocumentPartsKeepTheFirstThousandAccepted) {
  Json apps = Json::array();
  for (std::size_t i = 0; i < 600; ++i) apps.push_back(item("bad", "x"));
  for (std::size_t i = 0; i < 1200; ++i) apps.push_back(item(key_of(i), "n" + std::to_string(i)));
  const Json answer{{"groups", Json::array({" a ", 5, "", "  two\t words "})}, {"apps", apps}};
  auto [groups, list] = document_parts(answer);
  EXPECT_EQ(groups, (std::vector<std::string>{"a", "", "two words"}));
  ASSERT_EQ(list.size(), kMaxApps);
  EXPECT_EQ(list.front().name, "n0");
  EXPECT_EQ(list.back().name, "n999");
  auto [no_groups, no_apps] = document_parts(Json{{"groups", "x"}, {"apps", Json::object()}});
  EXPECT_TRUE(no_groups.empty());
  EXPECT_TRUE(no_apps.empty());
}

TEST(CatalogFile, ReadingIsStrict) {
  const std::string origin = "https://example.org";
  const std::string app = R"({"key":"k","name":"n","version":"","keywords":"")";
  auto file = [&](const std::string& apps_text) {
    return R"({"origin":"https://example.org","revision":"r","groups":["g"],"apps":[)" + apps_text + "]}";
  };
  auto ok = parse_cached(file(app + "}"), origin);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->apps[0].tag);
  EXPECT_EQ(parse_cached(encode_cached(*ok), origin), ok);
  EXPECT_EQ(encode_cached(*ok),
            R"({"origin":"https://example.org","revision":"r","groups":["g"],"apps":[{"key":"k","name":"n","tag":null,)"
            R"("version":"","group":null,"keywords":"","iconSha256":null,"match":null}]})");

  const std::vector<std::string> refused = {
      file(R"({"key":"k","name":"n","version":""})"),              // no keywords
      file(app + R"(,"tag":5})"),                                  // tag not text
      file(app + R"(,"name":"again"})"),                           // a key twice
      R"({"origin":"https://example.org","revision":"r","groups":[]})",  // no apps
      R"({"origin":"https://other.org","revision":"r","groups":[],"apps":[]})",
      "not json",
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_cached(text, origin)) << text;
}

// A data folder, the stand-in and a client of it that does not wait between attempts.
struct Listing : ::testing::Test {
  test::TempFolder root;
  DataFolderApp app{root.path()};
  MakerServer maker;
  server::Client client{maker.settings(), hooks()};

  static server::Hooks hooks() {
    server::Hooks h;
    h.update_word = [] { return std::string("on"); };
    h.apply_policy = [](const platform::HttpHeaders&) {};
    h.sleep = [](std::chrono::milliseconds) {};
    return h;
  }
  fs::path file() const { return root.path() / "Catalog.json"; }
  std::string origin() const { return maker.base_url(); }
  std::string last_since() const { return maker.requests("/catalog").back().target.substr(std::string("/api/v1/catalog?since=").size()); }
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root.path())) names.push_back(e.path().filename().string());
    return names;
  }
};

TEST_F(Listing, FreshThenUnchanged) {
  EXPECT_FALSE(cached_view(app, origin()));
  maker.set_catalog(MakerServer::sample_catalog(3, kRevA));
  auto first = catalog_list(app, client);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->stale);
  ASSERT_EQ(first->apps.size(), 3u);
  EXPECT_EQ(first->groups, (std::vector<std::string>{"Игры", "Работа"}));
  EXPECT_EQ(last_since(), "");
  auto stored = read_cached(app, origin());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->revision, kRevA);
  const std::string bytes = test::read_file(file());

  auto view = cached_view(app, origin());
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->stale);
  EXPECT_EQ(view->to_json()["apps"], first->to_json()["apps"]);

  // The stand-in answers only {"revision","unchanged"} now.
  const auto before = inode_of(file());
  auto second = catalog_list(app, client);
  ASSERT_TRUE(second);
  EXPECT_EQ(last_since(), kRevA);
  EXPECT_FALSE(second->stale);
  EXPECT_EQ(second->to_json(), first->to_json());
  EXPECT_EQ(test::read_file(file()), bytes);
  EXPECT_NE(inode_of(file()), before);  // rewritten all the same
  EXPECT_EQ(folder(), std::vector<std::string>{"Catalog.json"});
}

TEST_F(Listing, ServerDownAnswersTheStoredCatalogAsStale) {
  maker.set_catalog(MakerServer::sample_catalog(2, kRevA));
  ASSERT_TRUE(catalog_list(app, client));
  const std::string bytes = test::read_file(file());
  maker.stop();
  auto r = catalog_list(app, client);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->stale);
  EXPECT_TRUE(r->available);
  EXPECT_EQ(r->apps.size(), 2u);
  EXPECT_EQ(test::read_file(file()), bytes);

  fs::remove(file());
  auto none = catalog_list(app, client);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), (app::CommandError{"server", "Сервер недоступен."}));
}

TEST_F(Listing, DamagedOrForeignCacheCountsAsNone) {
  for (const std::string& text : {std::string("{\"origin\":"), R"({"origin":"https://other.org","revision":")" + kRevA +
                                                                      R"(","groups":[],"apps":[]})"}) {
    test::write_file(file(), text);
    EXPECT_FALSE(cached_view(app, origin()));
    ASSERT_TRUE(catalog_list(app, client));
    EXPECT_EQ(last_since(), "");
    EXPECT_TRUE(read_cached(app, origin()));
  }
  // A stored revision in upper case is not sent.
  auto stored = *read_cached(app, origin());
  stored.revision = std::string(64, 'A');
  test::write_file(file(), encode_cached(stored));
  ASSERT_TRUE(catalog_list(app, client));
  EXPECT_EQ(last_since(), "");
}

TEST_F(Listing, UnusableAnswers) {
  maker.set_catalog(MakerServer::sample_catalog(2, kRevA));
  ASSERT_TRUE(catalog_list(app, client));
  const std::string bytes = test::read_file(file());
  const app::CommandError invalid{"invalid_request", "Некорректный запрос к библиотеке сервера."};
  for (const std::string& body : {R"({"revision":")" + std::string(63, 'a') + "\"}", R"({"revision":")" + std::string(64, 'A') + "\"}",
                                 std::string(R"(["revision"])")}) {
    SCOPED_TRACE(body);
    maker.queue("/catalog", CannedAnswer{200, body});
    auto r = catalog_list(app, client);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), invalid);
    EXPECT_EQ(test::read_file(file()), bytes);
  }
  // A catalog answer with more bytes after a NUL is no JSON answer at all.
  maker.queue("/catalog", CannedAnswer{200, MakerServer::sample_catalog(1, kRevB).dump() + std::string(1, '\0') + "{}"});
  auto tail = catalog_list(app, client);
  ASSERT_TRUE(tail);
  EXPECT_TRUE(tail->stale);
  EXPECT_EQ(tail->apps.size(), 2u);
  EXPECT_EQ(test::read_file(file()), bytes);
}

TEST_F(Listing, UnchangedForAnotherRevisionIsTheAnswersOwnCatalog) {
  const Json one_app = MakerServer::sample_catalog(1, kRevB);
  const auto stored_revision = [&] { return read_cached(app, origin())->revision; };
  // Another revision kept: the answer's own parts, stored under its revision.
  maker.set_catalog(MakerServer::sample_catalog(2, kRevA));
  ASSERT_TRUE(catalog_list(app, client));
  Json answer = one_app;
  answer["unchanged"] = true;
  maker.queue("/catalog", CannedAnswer{200, answer.dump()});
  auto other = catalog_list(app, client);
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_FALSE(other->stale);
  ASSERT_EQ(other->apps.size(), 1u);
  EXPECT_EQ(other->apps, read_cached(app, origin())->apps);
  EXPECT_EQ(other->apps[0].name, one_app["apps"][0]["name"].get<std::string>());
  EXPECT_EQ(stored_revision(), kRevB);

  // Nothing kept and no parts: an empty catalog under the new revision.
  fs::remove(file());
  maker.queue("/catalog", CannedAnswer{200, R"({"revision":")" + kRevA + R"(","unchanged":true})"});
  auto none = catalog_list(app, client);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(none->stale);
  EXPECT_TRUE(none->apps.empty());
  EXPECT_TRUE(none->groups.empty());
  EXPECT_EQ(stored_revision(), kRevA);
  EXPECT_TRUE(read_cached(app, origin())->apps.empty());

  // "unchanged" that is not the literal true: the answer is taken whole.
  maker.queue("/catalog", CannedAnswer{200, R"({"revision":")" + kRevB + R"(","unchanged":"true"})"});
  auto taken = catalog_list(app, client);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->stale);
  EXPECT_TRUE(taken->apps.empty());
  EXPECT_EQ(read_cached(app, origin())->revision, kRevB);
}

TEST_F(Listing, AFailedWriteStillAnswersAndOverlappingListingsLeaveOneWholeFile) {
  maker.set_catalog(MakerServer::sample_catalog(300, kRevA));
  test::TempFolder other;
  test::write_file(other.path() / "data", "a file where the folder should be");
  DataFolderApp blocked(other.path() / "data" / "app");
  auto r = catalog_list(blocked, client);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->apps.size(), 300u);

  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { (void)catalog_list(app, client); });
  for (auto& t : threads) t.join();
  auto stored = read_cached(app, origin());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->apps.size(), 300u);
  EXPECT_EQ(folder(), std::vector<std::string>{"Catalog.json"});
}

TEST(CatalogCommands, CachedAndListThroughTheDispatcher) {
  test::TempFolder root;
  DataFolderApp app(root.path());
  MakerServer maker;
  server::Client::set_process(std::make_shared<server::Client>(maker.settings(), Listing::hooks()));
  app::Dispatcher dispatcher(app);
  dispatcher.add(catalog_commands());
  auto call = [&](const char* name) {
    std::promise<shell::Reply> done;
    auto f = done.get_future();
    EXPECT_TRUE(dispatcher.invoke({name, Json::object(), [&](shell::Reply r) { done.set_value(std::move(r)); }}));
    return f.get();
  };
  EXPECT_EQ(call("catalog_cached").value, Json(nullptr));
  auto listed = call("catalog_list");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value["stale"], false);
  auto cached = call("catalog_cached");
  ASSERT_TRUE(cached.ok);
  EXPECT_EQ(cached.value["stale"], true);
  EXPECT_EQ(cached.value["apps"], listed.value["apps"]);
  EXPECT_EQ(cached.value.begin().key(), "available");
  server::Client::set_process(nullptr);
}

}  // namespace
}  // namespace tamrisk::catalog
