// App Store availability: a call for 1000 IDs of which 900 are cached spends
// its time in the spacing between lookups and nothing else, and the cache file
// of 10,000 records reads and writes in well under 10 ms each. The plain
// reader of the cache file is measured beside the general one it saves.
//
// The lookups run a stand-in curl (a shell script that prints an empty answer)
// and the spacing runs on a clock that only counts: "waited_s" is the spacing
// the call would have slept, the measured time is everything else.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "downloads/availability.hpp"
#include "shell/headless_app.hpp"
#include "util/atomic_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamrisk;

constexpr std::uint64_t kNow = 1'800'000'000;

class CountingClock final : public store::StoreClock {
 public:
  Instant monotonic_now() override { return base_ + std::chrono::nanoseconds(offset_.load()); }
  void sleep_for(std::chrono::nanoseconds d) override { offset_ += d.count(); }
  std::uint64_t unix_now() override { return kNow; }
  double waited_seconds() const { return static_cast<double>(offset_.load()) / 1e9; }

 private:
  const Instant base_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_{0};
};

// A private folder for the benchmark's files, removed at the end.
struct Scratch {
  Scratch() {
    char tmpl[] = "/tmp/tamrisk-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

store::Records records(std::size_t n) {
  store::Records out;
  for (std::size_t i = 0; i < n; ++i) {
    const auto id = std::to_string(100'000'000 + i);
    out.emplace(store::cache_key("ru", id), store::StoreAvailability::make(id, "ru", "available", kNow - 10));
  }
  return out;
}

void BM_AvailabilityOf1000With900Cached(benchmark::State& state) {
  Scratch scratch;
  ::setenv("XDG_DATA_HOME", scratch.dir.c_str(), 1);
  shell::HeadlessApp app(nullptr);
  const auto library = app.app_data_dir().value() / "Library";
  fs::create_directories(library);
  const std::string cached_text = store::encode_cache_file(records(900));
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < 1000; ++i) ids.push_back(std::to_string(100'000'000 + i));

  store::LookupSettings settings;
  settings.curl = scratch.dir / "curl";
  settings.origin = "https://lookup.invalid";
  {
    std::ofstream script(settings.curl);
    script << "#!/bin/sh\nprintf '%s' '{\"resultCount\":0,\"results\":[]}'\n";
  }
  fs::permissions(settings.curl, fs::perms(0755));

  double waited = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(library / "store-availability.json") << cached_text;
    auto clock = std::make_shared<CountingClock>();
    store::StoreControl control(settings, clock);
    state.ResumeTiming();
    auto answer = store::store_availability(control, app, ids, "ru", false);
    if (!answer.ok() || answer->size() != ids.size()) state.SkipWithError("the call failed");
    waited = clock->waited_seconds();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["waited_s"] = waited;
}
BENCHMARK(BM_AvailabilityOf1000With900Cached)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_ReadCacheFileOf10000(benchmark::State& state) {
  Scratch scratch;
  const auto file = scratch.dir / "store-availability.json";
  std::ofstream(file) << store::encode_cache_file(records(10'000));
  for (auto _ : state) {
    std::string text;
    if (util::read_file(file, text)) state.SkipWithError("read failed");
    auto parsed = store::parse_cache_file(text);
    if (!parsed || parsed->size() != 10'000) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ReadCacheFileOf10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The plain reader (the form this program writes) beside the general one it
// stands in front of, on the same text in the same run.
void BM_PlainReaderBesideGeneralOf10000(benchmark::State& state) {
  const std::string text = store::encode_cache_file(records(10'000));
  using Clock = std::chrono::steady_clock;
  double plain_ms = 0, general_ms = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto plain = store::detail::read_plain_cache_file(text);
    const auto t1 = Clock::now();
    auto general = store::detail::read_cache_file_general(text);
    const auto t2 = Clock::now();
    if (!plain || !general || plain->size() != 10'000 || *plain != *general) state.SkipWithError("readers differ");
    plain_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    general_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
    benchmark::DoNotOptimize(plain);
    benchmark::DoNotOptimize(general);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["plain_ms"] = plain_ms / n;
  state.counters["general_ms"] = general_ms / n;
  state.counters["general_over_plain"] = plain_ms > 0 ? general_ms / plain_ms : 0;
}
BENCHMARK(BM_PlainReaderBesideGeneralOf10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteCacheFileOf10000(benchmark::State& state) {
  Scratch scratch;
  const auto file = scratch.dir / "store-availability.json";
  const auto all = records(10'000);
  for (auto _ : state) {
    if (util::write_file_atomic(file, store::encode_cache_file(all))) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_WriteCacheFileOf10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
