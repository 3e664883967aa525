// The transfer page in the real window (run by scripts/bench through
// tests/window/with-display) with a fake phone of 400 applications: the time
// from the phone's appearance to its list drawn, and the frame times while the
// grid scrolls (the longest gap between two frames shows a blocked page).
#include <benchmark/benchmark.h>

#include <sstream>

#include "support/test_support.hpp"
#include "support/window_driver.hpp"

namespace {

using namespace tamrisk;

constexpr int kApps = 400;
const std::string kUdid = "00008030-00AA11BB22CC33DD";

// 400 placeholders of one Apple ID: the phone is the receiving one and every
// application is listed.
std::string placeholder_phone() {
  std::ostringstream x;
  x << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)";
  for (int i = 0; i < kApps; ++i) {
    const std::string id = "com.bench.app" + std::to_string(i);
    x << "<key>" << id << "</key><dict><key>CFBundleIdentifier</key><string>" << id
      << "</string><key>CFBundleName</key><string>Приложение " << i
      << "</string><key>IsPlaceholder</key><true/><key>iTunesMetadata</key><dict><key>itemId</key><string>"
      << (100000 + i) << "</string><key>DSPersonID</key><string>42</string><key>AppleID</key>"
      << "<string>owner@example.com</string><key>bundleShortVersionString</key><string>1." << i
      << "</string></dict></dict>";
  }
  x << "</dict></plist>";
  return x.str();
}

struct Phone {
  test::TempFolder root;
  test::Bundle bundle;
};

std::unique_ptr<test::WindowDriver> launch(Phone& p) {
  p.bundle = test::make_bundle(p.root.path(), TAMRISK_APP_PATH);
  for (const char* tool : {"idevice_id", "ideviceinfo", "idevicescreenshot"})
    test::install_fake(std::string("devices/") + tool, p.bundle.tools_bin(), tool);
  test::fs::copy_file(TAMRISK_FAKES_LIBRARY, p.bundle.tools_lib() / "libimobiledevice-1.0.so.6");
  test::fs::copy_file(TAMRISK_FAKES_LIBRARY, p.bundle.tools_lib() / "libplist-2.0.so.3");
  test::write_file(p.root / "ids", "");
  test::write_file(p.root / "phones" / (kUdid + ".plist"),
                   "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>DeviceName</key><string>Новый</string>"
                   "<key>ProductType</key><string>iPhone18,3</string><key>ProductVersion</key><string>26.1</string>"
                   "</dict></plist>");
  test::write_file(p.root / "apps.xml", placeholder_phone());
  return test::WindowDriver::start(
      p.bundle.executable,
      {"TAMRISK_TEST_UPDATE_ENDPOINT=https://127.0.0.1:9/update.json", "XDG_DATA_HOME=" + (p.root / "data").string(),
       "XDG_CACHE_HOME=" + (p.root / "cache").string(), "XDG_CONFIG_HOME=" + (p.root / "config").string(),
       "FAKE_IDEVICE_ID_FILE=" + (p.root / "ids").string(), "FAKE_DEVICES_DIR=" + (p.root / "phones").string(),
       "FAKE_IMD_DEVICES=*", "FAKE_IMD_RESULT_FILE=" + (p.root / "apps.xml").string()});
}

// The phone appears (its id is listed and the page asked to look again) to
// all 400 cards in the grid, timed by the page's clock.
void BM_PhoneToListDrawn(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no display: run under tests/window/with-display");
    return;
  }
  for (auto _ : state) {
    Phone p;
    auto d = launch(p);
    if (!d->wait_for("return document.body.textContent.includes('Ждём iPhone');", std::chrono::seconds(60))) {
      state.SkipWithError("the page did not start");
      return;
    }
    test::write_file(p.root / "ids", kUdid + "\n");
    const Json r = d->execute_async(R"(
      const done = arguments[arguments.length - 1];
      const start = performance.now();
      window.dispatchEvent(new Event('focus'));
      const tick = () => {
        if (document.querySelectorAll('.tk-card').length >= 400) return done({ ms: performance.now() - start });
        if (performance.now() - start > 60000) return done({ ms: -1 });
        requestAnimationFrame(tick);
      };
      tick();
    )");
    const double ms = r["ms"].get<double>();
    if (ms < 0) {
      state.SkipWithError("the list was not drawn");
      return;
    }
    state.SetIterationTime(ms / 1000.0);
  }
}
BENCHMARK(BM_PhoneToListDrawn)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond)->ReportAggregatesOnly(true);

// Scrolls the 400-card grid down and up in 120 steps, one every 16 ms; the
// counters are the median and the longest interval between two steps (a step
// late by more than its 16 ms means the page's thread was blocked).
void BM_GridScrollFrames(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no display: run under tests/window/with-display");
    return;
  }
  Phone p;
  test::write_file(p.root / "ids", kUdid + "\n");
  auto d = launch(p);
  test::write_file(p.root / "ids", kUdid + "\n");
  if (!d->wait_for("window.dispatchEvent(new Event('focus')); return document.querySelectorAll('.tk-card').length >= 400;",
                   std::chrono::seconds(90))) {
    state.SkipWithError("the list was not drawn");
    return;
  }
  for (auto _ : state) {
    const Json r = d->execute_async(R"(
      const done = arguments[arguments.length - 1];
      const cards = document.querySelectorAll('.tk-card');
      const scroller = [document.scrollingElement, ...document.querySelectorAll('main, .content')]
        .find((e) => e && e.scrollHeight > e.clientHeight + 100) || document.scrollingElement;
      const max = scroller.scrollHeight - scroller.clientHeight;
      const gaps = [];
      let last = performance.now(), step = 0;
      const frame = () => {
        const t = performance.now();
        gaps.push(t - last);
        last = t;
        step++;
        const phase = step <= 60 ? step / 60 : (120 - step) / 60;
        scroller.scrollTop = max * phase;
        cards[Math.floor(phase * (cards.length - 1))].getBoundingClientRect();
        if (step < 120) return setTimeout(frame, 16);
        gaps.sort((a, b) => a - b);
        done({ median: gaps[Math.floor(gaps.length / 2)], worst: gaps[gaps.length - 1], total: gaps.reduce((a, b) => a + b, 0) });
      };
      setTimeout(frame, 16);
    )");
    state.SetIterationTime(r["total"].get<double>() / 1000.0);
    state.counters["frame_median_ms"] = r["median"].get<double>();
    state.counters["frame_worst_ms"] = r["worst"].get<double>();
  }
}
BENCHMARK(BM_GridScrollFrames)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
