// The transfer page in the real window (run by scripts/bench through
// tests/window/with-display) with a fake phone of 400 and of 2,000
// applications, each figure beside its floor measured in the same run:
//
// - phone shown to every card drawn: from the phone's appearance (its id is
//   listed and the page asked to look again) to the frame in which the list is
//   whole (the chip "Все" counts every application) and every card the window
//   shows is drawn. Floor: list_apps for the same phone through tamrisk-invoke,
//   plus the time the minimal WebKitGTK program (bench/minimal_page) takes from
//   navigation to the frame that shows a static copy of the same page, with
//   every card in its markup; and, stricter, the same copy loaded again into
//   the view once it has drawn it (ratio_warm). Also the time to the first
//   card drawn.
// - scrolling: the grid scrolled down and back up, one step per animation
//   frame; the frame times (median, 95th percentile, longest) against the same
//   scroll of the static page.
//
// Medians over the rounds; the ratios are the page's figure over the floor's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "support/test_support.hpp"
#include "support/window_driver.hpp"

namespace {

using namespace tamrisk;

const std::string kUdid = "00008030-00AA11BB22CC33DD";

// `n` placeholders of one Apple ID: the phone is the receiving one and every
// application is listed.
std::string placeholder_phone(int n) {
  std::ostringstream x;
  x << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)";
  for (int i = 0; i < n; ++i) {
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

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Phone {
  explicit Phone(int apps) {
    bundle = test::make_bundle(root.path() / "app", TAMRISK_APP_PATH);
    invoke = test::make_bundle(root.path() / "invoke", TAMRISK_INVOKE_PATH);
    for (const auto* b : {&bundle, &invoke}) {
      for (const char* tool : {"idevice_id", "ideviceinfo", "idevicescreenshot"})
        test::install_fake(std::string("devices/") + tool, b->tools_bin(), tool);
      test::fs::copy_file(TAMRISK_FAKES_LIBRARY, b->tools_lib() / "libimobiledevice-1.0.so.6");
      test::fs::copy_file(TAMRISK_FAKES_LIBRARY, b->tools_lib() / "libplist-2.0.so.3");
    }
    test::write_file(root / "ids", "");
    test::write_file(root / "phones" / (kUdid + ".plist"),
                     "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>DeviceName</key><string>Новый</string>"
                     "<key>ProductType</key><string>iPhone18,3</string><key>ProductVersion</key><string>26.1</string>"
                     "</dict></plist>");
    test::write_file(root / "apps.xml", placeholder_phone(apps));
  }

  std::vector<std::string> env() const {
    // The App Store lookup goes to a closed port: the page learns at once
    // that the store does not answer.
    return {"TAMRISK_TEST_UPDATE_ENDPOINT=https://127.0.0.1:9/update.json",
            "TAMRISK_TEST_STORE_LOOKUP_ORIGIN=https://127.0.0.1:9",
            "XDG_DATA_HOME=" + (root / "data").string(), "XDG_CACHE_HOME=" + (root / "cache").string(),
            "XDG_CONFIG_HOME=" + (root / "config").string(), "FAKE_IDEVICE_ID_FILE=" + (root / "ids").string(),
            "FAKE_DEVICES_DIR=" + (root / "phones").string(), "FAKE_IMD_DEVICES=*",
            "FAKE_IMD_RESULT_FILE=" + (root / "apps.xml").string()};
  }

  test::TempFolder root;
  test::Bundle bundle;
  test::Bundle invoke;
};

// list_apps through tamrisk-invoke, start to exit, in milliseconds.
double invoke_list_apps_ms(const Phone& p) {
  const auto start = std::chrono::steady_clock::now();
  const auto r = test::run_program(p.invoke.executable, {"list_apps", "{\"udid\":\"" + kUdid + "\"}"}, p.env());
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return r.exit_code == 0 ? ms : -1;
}

// Waits for the condition of "every card drawn" frame by frame; answers the
// milliseconds from `start` (page clock) to the frame after it held, and to
// the first frame with a card.
constexpr const char* kCardsDrawn = R"(
  window.__cardsDrawn = (apps) => {
    const all = document.querySelector('.tk-chips .tk-c');
    if (!all || Number(all.textContent) !== apps) return false;
    const h = window.innerHeight;
    const cards = [...document.querySelectorAll('.tk-card')];
    if (!cards.some((c) => { const r = c.getBoundingClientRect(); return r.bottom > 0 && r.top < h; })) return false;
    // No stand-in block where the window shows cards.
    return ![...document.querySelectorAll('.tk-grid > div[aria-hidden]')].some((g) => {
      const r = g.getBoundingClientRect();
      return r.bottom > 0 && r.top < h;
    });
  };)";

// Scrolls the page's grid down to the end and back, one step per frame; the
// frame times in milliseconds.
constexpr const char* kScroll = R"(
  const done = arguments[arguments.length - 1];
  const scroller = document.scrollingElement;
  const max = scroller.scrollHeight - scroller.clientHeight;
  const steps = 120;
  const frames = [];
  const begin = performance.now();
  let step = 0, last = 0, reached = 0;
  const frame = (t) => {
    if (last) frames.push(t - last);
    last = t;
    reached = Math.max(reached, scroller.scrollTop);
    step++;
    const phase = step <= steps / 2 ? step / (steps / 2) : (steps - step) / (steps / 2);
    scroller.scrollTop = max * phase;
    // The script must end within the driver's 30 seconds whatever the frames take.
    if (step < steps && performance.now() - begin < 25000) return requestAnimationFrame(frame);
    frames.sort((a, b) => a - b);
    done({ median: frames[Math.floor(frames.length / 2)], p95: frames[Math.floor(frames.length * 0.95)],
           worst: frames[frames.length - 1], frames: frames.length, reached: reached / max });
  };
  requestAnimationFrame(frame);)";

// The scroll, once more when the driver loses its answer; null when it fails
// or the page did not scroll most of its length.
Json scroll_frames(test::WindowDriver& d) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      Json r = d.execute_async(kScroll);
      if (r.is_object() && r.value("reached", 0.0) > 0.9) return r;
    } catch (const std::exception&) {
    }
  }
  return nullptr;
}

// A static copy of the page as drawn, with all `apps` cards in its grid: the
// page's own styles inlined, the drawn card repeated with each name, no
// script but one that notes the first frame after loading.
constexpr const char* kStaticCopy = R"(
  const apps = arguments[0];
  const names = arguments[1];
  const css = [...document.styleSheets].map((s) => { try { return [...s.cssRules].map((r) => r.cssText).join('\n'); } catch { return ''; } }).join('\n');
  const copy = document.documentElement.cloneNode(true);
  copy.querySelectorAll('script, link, style').forEach((e) => e.remove());
  const grids = [...copy.querySelectorAll('.tk-grid')];
  const template = copy.querySelector('.tk-card');
  grids.forEach((g, i) => {
    g.replaceChildren();
    if (i > 0) return;
    for (const name of names.slice(0, apps)) {
      const card = template.cloneNode(true);
      card.querySelector('.tk-nm').textContent = name;
      card.querySelector('.tk-hit').setAttribute('aria-label', name);
      const ic = card.querySelector('.tk-ic');
      if (ic && ic.firstChild && ic.firstChild.nodeType === 3) ic.firstChild.textContent = name[0];
      g.appendChild(card);
    }
  });
  const head = copy.querySelector('head');
  const style = document.createElement('style');
  style.textContent = css;
  head.appendChild(style);
  const note = document.createElement('script');
  note.textContent = "addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame((t) => { window.__drawn = t; })));";
  copy.querySelector('body').appendChild(note);
  return '<!doctype html>' + copy.outerHTML;)";

struct PageRun {
  double drawn_ms = -1;
  double first_ms = -1;
  Json scroll;
  std::string static_copy;
};

PageRun run_page(int apps, bool scroll) {
  PageRun out;
  Phone p(apps);
  auto d = test::WindowDriver::start(p.bundle.executable, p.env());
  d->set_window_rect(Json{{"width", 1320}, {"height", 860}});
  if (!d->wait_for("return document.body.textContent.includes('Ждём iPhone');", std::chrono::seconds(60))) return out;
  d->execute(kCardsDrawn);
  test::write_file(p.root / "ids", kUdid + "\n");
  const Json r = d->execute_async(R"(
    const done = arguments[arguments.length - 1];
    const apps = arguments[0];
    const start = performance.now();
    let first = -1;
    window.dispatchEvent(new Event('focus'));
    const tick = () => {
      if (first < 0 && document.querySelector('.tk-card')) first = performance.now() - start;
      if (window.__cardsDrawn(apps)) return requestAnimationFrame((t) => done({ ms: t - start, first }));
      if (performance.now() - start > 120000) return done({ ms: -1, first });
      requestAnimationFrame(tick);
    };
    tick();)", Json::array({apps}));
  out.drawn_ms = r["ms"].get<double>();
  out.first_ms = r["first"].get<double>();
  if (out.drawn_ms < 0) return out;
  Json names = Json::array();
  for (int i = 0; i < apps; ++i) names.push_back("Приложение " + std::to_string(i));
  out.static_copy = d->execute(kStaticCopy, Json::array({apps, names})).get<std::string>();
  if (scroll) {
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the page settles as a user would find it
    out.scroll = scroll_frames(*d);
  }
  return out;
}

struct StaticRun {
  double drawn_ms = -1;       // the minimal program shows the copy: from its navigation to the frame
  double warm_drawn_ms = -1;  // the same copy loaded again into the view that has drawn it
  Json scroll;
};

StaticRun run_static(const std::string& html, bool scroll) {
  StaticRun out;
  test::TempFolder dir;
  test::write_file(dir / "page.html", html);
  test::write_file(dir / "blank.html", "<!doctype html><p>…</p>");
  auto d = test::WindowDriver::start(TAMRISK_MINIMAL_PAGE_PATH, {"MINIMAL_PAGE_FILE=" + (dir / "page.html").string()});
  d->set_window_rect(Json{{"width", 1320}, {"height", 860}});
  const std::string drawn = "return typeof window.__drawn === 'number';";
  if (!d->wait_for(drawn, std::chrono::seconds(60))) return out;
  out.drawn_ms = d->execute("return window.__drawn;").get<double>();
  if (scroll) {
    out.scroll = scroll_frames(*d);
    return out;
  }
  d->navigate("file://" + (dir / "blank.html").string());
  d->navigate("file://" + (dir / "page.html").string());
  if (d->wait_for(drawn, std::chrono::seconds(60))) out.warm_drawn_ms = d->execute("return window.__drawn;").get<double>();
  return out;
}

// Phone shown to every card drawn, against list_apps through tamrisk-invoke
// plus the static copy drawn by the minimal program.
void BM_PhoneToCardsDrawn(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no display: run under tests/window/with-display");
    return;
  }
  const int apps = static_cast<int>(state.range(0));
  std::vector<double> page, first, invoke, still, warm;
  for (auto _ : state) {
    const auto run = run_page(apps, false);
    if (run.drawn_ms < 0) {
      state.SkipWithError("the list was not drawn");
      return;
    }
    const auto s = run_static(run.static_copy, false);
    Phone p(apps);
    const double list = invoke_list_apps_ms(p);
    if (s.drawn_ms < 0 || list < 0) {
      state.SkipWithError("the floor was not measured");
      return;
    }
    page.push_back(run.drawn_ms);
    first.push_back(run.first_ms);
    invoke.push_back(list);
    still.push_back(s.drawn_ms);
    warm.push_back(s.warm_drawn_ms);
    state.SetIterationTime(run.drawn_ms / 1000.0);
  }
  const double floor = median(invoke) + median(still);
  state.counters["page_ms"] = median(page);
  state.counters["first_card_ms"] = median(first);
  state.counters["floor_ms"] = floor;
  state.counters["list_apps_ms"] = median(invoke);
  state.counters["static_page_ms"] = median(still);
  state.counters["ratio"] = median(page) / floor;
  // The stricter floor: the copy drawn in a view that is up already.
  state.counters["static_warm_ms"] = median(warm);
  state.counters["ratio_warm"] = median(page) / (median(invoke) + median(warm));
}
BENCHMARK(BM_PhoneToCardsDrawn)->Arg(400)->Arg(2000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Frame times while the grid scrolls, against the static copy scrolled alike.
void BM_ScrollFrames(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no display: run under tests/window/with-display");
    return;
  }
  const int apps = static_cast<int>(state.range(0));
  std::vector<double> median_page, p95_page, worst_page, median_still, p95_still, worst_still;
  for (auto _ : state) {
    const auto run = run_page(apps, true);
    if (run.drawn_ms < 0 || run.scroll.is_null()) {
      state.SkipWithError("the list was not drawn");
      return;
    }
    const auto s = run_static(run.static_copy, true);
    if (s.scroll.is_null()) {
      state.SkipWithError("the static page was not drawn");
      return;
    }
    median_page.push_back(run.scroll["median"].get<double>());
    p95_page.push_back(run.scroll["p95"].get<double>());
    worst_page.push_back(run.scroll["worst"].get<double>());
    median_still.push_back(s.scroll["median"].get<double>());
    p95_still.push_back(s.scroll["p95"].get<double>());
    worst_still.push_back(s.scroll["worst"].get<double>());
    state.SetIterationTime(run.scroll["median"].get<double>() / 1000.0);
  }
  state.counters["frame_median_ms"] = median(median_page);
  state.counters["frame_p95_ms"] = median(p95_page);
  state.counters["frame_worst_ms"] = median(worst_page);
  state.counters["static_median_ms"] = median(median_still);
  state.counters["static_p95_ms"] = median(p95_still);
  state.counters["static_worst_ms"] = median(worst_still);
  state.counters["ratio_median"] = median(median_page) / median(median_still);
  state.counters["ratio_p95"] = median(p95_page) / median(p95_still);
}
BENCHMARK(BM_ScrollFrames)->Arg(400)->Arg(2000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
