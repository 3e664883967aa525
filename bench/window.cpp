// The real window under a private X display (run by scripts/bench through
// tests/window/with-display): start-up from exec to the page's first paint,
// the idle resident memory of the native process, and the round trip of a
// synchronous command from the page to the native side and back.
#include <benchmark/benchmark.h>
#include <sys/time.h>

#include <optional>
#include <thread>

#include "proc_status.hpp"
#include "support/test_support.hpp"
#include "support/window_driver.hpp"

namespace {

using namespace tamrisk;

double now_epoch_ms() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) * 1000.0 + static_cast<double>(tv.tv_usec) / 1000.0;
}

std::vector<std::string> private_env(const test::TempFolder& home) {
  return {"XDG_DATA_HOME=" + (home / "data").string(), "XDG_CACHE_HOME=" + (home / "cache").string(),
          "XDG_CONFIG_HOME=" + (home / "config").string()};
}

// Exec (the session request that makes the driver start the program) to the
// page's first contentful paint, as the page's own paint timing reports it.
void BM_StartupToFirstPaint(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no display: run under tests/window/with-display");
    return;
  }
  for (auto _ : state) {
    test::TempFolder home;
    const double started = now_epoch_ms();
    auto d = test::WindowDriver::start(TAMRISK_APP_PATH, private_env(home));
    const bool painted = d->wait_for(
        "return performance.getEntriesByName('first-contentful-paint').length > 0;", std::chrono::seconds(30));
    if (!painted) {
      state.SkipWithError("the page never painted");
      return;
    }
    const double paint = d->execute(
                              "return performance.timeOrigin + "
                              "performance.getEntriesByName('first-contentful-paint')[0].startTime;")
                             .get<double>();
    state.SetIterationTime((paint - started) / 1000.0);
    // Idle: the page has rendered and nothing is asked of the program.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    state.counters["idle_rss_MiB"] = static_cast<double>(bench::status_kib("VmRSS:", std::to_string(d->app_pid()))) / 1024.0;
  }
}
BENCHMARK(BM_StartupToFirstPaint)
    ->Iterations(1)
    ->Repetitions(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ReportAggregatesOnly(true);

// Exec to first contentful paint of `program`, in milliseconds; nothing when
// the page never painted.
std::optional<double> first_paint_ms(const std::string& program) {
  test::TempFolder home;
  const double started = now_epoch_ms();
  auto d = test::WindowDriver::start(program, private_env(home));
  if (!d->wait_for("return performance.getEntriesByName('first-contentful-paint').length > 0;", std::chrono::seconds(30)))
    return std::nullopt;
  const double paint =
      d->execute("return performance.timeOrigin + performance.getEntriesByName('first-contentful-paint')[0].startTime;")
          .get<double>();
  return paint - started;
}

// The same start-up, side by side with a minimal WebKitGTK program that shows
// a small static page, started the same way: "ratio" is the program's time
// over the minimal one's, per repetition.
void BM_FirstPaintAgainstMinimalPage(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no display: run under tests/window/with-display");
    return;
  }
  for (auto _ : state) {
    const auto minimal = first_paint_ms(TAMRISK_MINIMAL_PAGE_PATH);
    const auto app = first_paint_ms(TAMRISK_APP_PATH);
    if (!minimal || !app) {
      state.SkipWithError("a page never painted");
      return;
    }
    state.SetIterationTime(*app / 1000.0);
    state.counters["app_ms"] = *app;
    state.counters["minimal_ms"] = *minimal;
    state.counters["ratio"] = *app / *minimal;
  }
}
BENCHMARK(BM_FirstPaintAgainstMinimalPage)
    ->Iterations(1)
    ->Repetitions(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ReportAggregatesOnly(true);

// 1000 calls of a synchronous command, one after the other, timed in the page.
// The page's clock ticks in whole milliseconds, so calls are timed in batches
// of 10 and each batch gives the per-call time; median and p99 are over the
// 100 batches.
void BM_BridgeRoundTrip(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no display: run under tests/window/with-display");
    return;
  }
  test::TempFolder home;
  auto d = test::WindowDriver::start(TAMRISK_APP_PATH, private_env(home));
  d->wait_for("return !!window.__TAMRISK__ && document.readyState === 'complete';");
  for (auto _ : state) {
    const Json r = d->execute_async(R"(
      const done = arguments[arguments.length - 1];
      (async () => {
        const b = window.__TAMRISK__;
        for (let i = 0; i < 50; i++) await b.invoke('placeholder_scan_supported', {});
        const perCall = [];
        const start = performance.now();
        for (let batch = 0; batch < 100; batch++) {
          const s = performance.now();
          for (let i = 0; i < 10; i++) await b.invoke('placeholder_scan_supported', {});
          perCall.push((performance.now() - s) / 10);
        }
        const total = performance.now() - start;
        perCall.sort((a, b) => a - b);
        done({ median: (perCall[49] + perCall[50]) / 2, p99: perCall[98], total });
      })();
    )");
    state.SetIterationTime(r["total"].get<double>() / 1000.0);
    state.counters["mean_us"] = r["total"].get<double>();  // ms for 1000 calls = us per call
    state.counters["median_us"] = r["median"].get<double>() * 1000.0;
    state.counters["p99_us"] = r["p99"].get<double>() * 1000.0;
  }
}
BENCHMARK(BM_BridgeRoundTrip)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
