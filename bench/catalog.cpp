// catalog_list of a 5,000-entry catalog (about 1 MB) from the loopback
// stand-in of the maker's server: the exchange, the parse, the cleaning and
// the write of Catalog.json; against a plain GET of the same answer (the
// stand-in's own time to serve it, TLS included). Also a warm catalog_cached.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "fakes/maker_server/maker_server.hpp"
#include "library/catalog.hpp"
#include "platform/crypto.hpp"
#include "support/test_support.hpp"
#include "unit/library/library_fixture.hpp"

namespace {

using namespace tamrisk;
namespace fs = std::filesystem;

using library::test_support::DataFolderApp;

// 5,000 entries of about 190 bytes each.
Json big_catalog() {
  Json apps = Json::array();
  for (int i = 0; i < 5000; ++i) {
    char key[64];
    std::snprintf(key, sizeof key, "%08x-0000-4000-8000-%012x", i, i);
    apps.push_back(Json{{"key", key},
                        {"name", "Приложение " + std::to_string(i)},
                        {"version", "1." + std::to_string(i % 10)},
                        {"group", "Игры"},
                        {"icon_sha256", platform::sha256_hex(std::to_string(i))}});
  }
  return Json{{"revision", std::string(64, 'c')}, {"groups", Json::array({"Игры"})}, {"apps", apps}};
}

struct Setup {
  test::TempFolder root;
  DataFolderApp app{root.path()};
  test::MakerServer maker;
  server::Client client{maker.settings()};
  std::size_t answer_bytes = 0;
  Setup() {
    const Json catalog = big_catalog();
    answer_bytes = catalog.dump().size();
    if (answer_bytes > catalog::kCatalogLimit) throw std::runtime_error("the sample catalog is over the limit");
    maker.set_catalog(catalog);
  }
};

Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

void BM_CatalogListFull(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(s.root.path() / "Catalog.json");  // no stored revision: the whole catalog travels
    state.ResumeTiming();
    auto r = catalog::catalog_list(s.app, s.client);
    if (!r || r->apps.size() != catalog::kMaxApps) state.SkipWithError("catalog_list failed");
  }
  state.counters["answer_bytes"] = static_cast<double>(s.answer_bytes);
}
BENCHMARK(BM_CatalogListFull)->Unit(benchmark::kMillisecond);

// The same answer fetched and parsed as JSON only.
void BM_StandInServesTheCatalog(benchmark::State& state) {
  auto& s = setup();
  auto context = s.client.build_context().value();
  for (auto _ : state) {
    auto r = s.client.send_request(*context, server::ServerRequest{"GET", "/catalog?since=", {}, catalog::kCatalogLimit});
    if (!r) state.SkipWithError("the stand-in did not answer");
  }
}
BENCHMARK(BM_StandInServesTheCatalog)->Unit(benchmark::kMillisecond);

// An unchanged catalog: the short answer and the rewrite of the stored file.
void BM_CatalogListUnchanged(benchmark::State& state) {
  auto& s = setup();
  (void)catalog::catalog_list(s.app, s.client);
  for (auto _ : state) {
    auto r = catalog::catalog_list(s.app, s.client);
    if (!r || r->stale) state.SkipWithError("catalog_list failed");
  }
}
BENCHMARK(BM_CatalogListUnchanged)->Unit(benchmark::kMillisecond);

// catalog_cached of the stored 1,000 applications (target: under 20 ms).
void BM_CatalogCachedWarm(benchmark::State& state) {
  auto& s = setup();
  (void)catalog::catalog_list(s.app, s.client);
  for (auto _ : state) {
    auto view = catalog::cached_view(s.app, s.client.settings().base_url);
    if (!view) state.SkipWithError("nothing stored");
    benchmark::DoNotOptimize(view->to_json());
  }
}
BENCHMARK(BM_CatalogCachedWarm)->Unit(benchmark::kMillisecond);

}  // namespace
