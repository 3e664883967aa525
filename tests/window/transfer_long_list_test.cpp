// The transfer page in the real window with a phone of 400 applications: the
// grid draws the cards the window shows and those near it, stands in for the
// others with blocks as tall as they are, and draws them as the page scrolls;
// a focused card stays where it is. Photographed light and dark at 1320 and
// 760 px, at the top and at the end of the list. The page also lives through
// many resizes back and forth.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "downloads/availability.hpp"
#include "support/appstore.hpp"
#include "support/test_support.hpp"
#include "support/window_driver.hpp"

namespace tamrisk::test {
namespace {

using namespace std::chrono_literals;

const fs::path kFakeLibrary = fs::path(TAMRISK_FAKES_BUILD_DIR) / "devices" / "libfake_imobiledevice.so";
const std::string kUdid = "00008030-00AA11BB22CC33DD";
constexpr int kApps = 400;

std::string name_of(int i) { return "Приложение " + std::to_string(i); }

// Placeholders of one Apple ID: the phone receives, and every application is listed.
std::string placeholder_phone() {
  std::ostringstream x;
  x << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)";
  for (int i = 0; i < kApps; ++i) {
    const std::string id = "com.example.app" + std::to_string(i);
    x << "<key>" << id << "</key><dict><key>CFBundleIdentifier</key><string>" << id << "</string><key>CFBundleName</key>"
      << "<string>" << name_of(i) << "</string><key>IsPlaceholder</key><true/><key>iTunesMetadata</key><dict>"
      << "<key>itemId</key><string>" << 100000 + i << "</string><key>DSPersonID</key><string>42</string></dict></dict>";
  }
  return x.str() + "</dict></plist>";
}

// The cards in the window, no stand-in block where the window shows cards.
constexpr const char* kWindowDrawn = R"(
  const h = window.innerHeight;
  const inView = (e) => { const r = e.getBoundingClientRect(); return r.bottom > 0 && r.top < h; };
  const grids = [...document.querySelectorAll('.tk-grid')];
  return grids.length > 0 && (!grids.some(inView) || [...document.querySelectorAll('.tk-card')].some(inView)) &&
    ![...document.querySelectorAll('.tk-grid > div[aria-hidden]')].some(inView);)";

class TransferLongList : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under tests/window/with-display";
    store_.write(Json{{"accounts", Json::array({AppStoreFolder::account()})}, {"apps", Json::array()}});
    for (const char* tool : {"idevice_id", "ideviceinfo", "idevicescreenshot"})
      install_fake(std::string("devices/") + tool, bundle_.tools_bin(), tool);
    fs::copy_file(kFakeLibrary, bundle_.tools_lib() / "libimobiledevice-1.0.so.6");
    fs::copy_file(kFakeLibrary, bundle_.tools_lib() / "libplist-2.0.so.3");
    write_file(root_ / "ids", kUdid + "\n");
    write_file(root_ / "phones" / (kUdid + ".plist"),
               "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>DeviceName</key><string>Новый</string>"
               "<key>ProductType</key><string>iPhone18,3</string><key>ProductVersion</key><string>26.1</string>"
               "</dict></plist>");
    write_file(root_ / "apps.xml", placeholder_phone());
    // The store's verdicts are known from an earlier look: no card moves to
    // another section while the test scrolls (the lookup itself is closed).
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    store::Records known;
    for (const char* country : {"ru", "us"})
      for (int i = 0; i < kApps; ++i) {
        const std::string id = std::to_string(100000 + i);
        known.emplace(std::string(country) + ":" + id, store::StoreAvailability::make(id, country, "available", now));
      }
    write_file(root_ / "data" / "app.tamrisk.desktop" / "Library" / "store-availability.json", store::encode_cache_file(known));
  }

  // The window on the phone, once its whole list is read.
  std::unique_ptr<WindowDriver> launch() {
    auto d = WindowDriver::start(
        bundle_.executable,
        {"TAMRISK_TEST_UPDATE_ENDPOINT=https://127.0.0.1:9/update.json", "TAMRISK_TEST_STORE_LOOKUP_ORIGIN=https://127.0.0.1:9",
         "XDG_DATA_HOME=" + (root_ / "data").string(), "XDG_CACHE_HOME=" + store_.cache().string(),
         "ZEMBRA_IPATOOL_STORE=" + store_.store().string(),
         "XDG_CONFIG_HOME=" + (root_ / "config").string(), "FAKE_IDEVICE_ID_FILE=" + (root_ / "ids").string(),
         "FAKE_DEVICES_DIR=" + (root_ / "phones").string(), "FAKE_IMD_DEVICES=*",
         "FAKE_IMD_RESULT_FILE=" + (root_ / "apps.xml").string()});
    d->set_window_rect(Json{{"width", 1320}, {"height", 860}});
    EXPECT_TRUE(d->wait_for("const c = document.querySelector('.tk-chips .tk-c'); return !!c && c.textContent === '400';", 90s))
        << d->execute("return document.body.innerText;").dump();
    return d;
  }

  TempFolder root_;
  Bundle bundle_ = app_bundle_with_client(root_ / "bundle");
  AppStoreFolder store_;  // the bundled client with an empty local store: signing in is offered
};

TEST_F(TransferLongList, DrawsTheCardsNearTheWindowAsItScrolls) {
  auto d = launch();
  if (HasFailure()) return;
  ASSERT_TRUE(d->wait_for(kWindowDrawn));
  ASSERT_TRUE(d->wait_for("return !document.body.innerText.includes('Проверяем App Store');"))
      << d->execute("return document.body.innerText;").dump();
  const int drawn = d->execute("return document.querySelectorAll('.tk-card').length;").get<int>();
  EXPECT_GT(drawn, 0);
  EXPECT_LT(drawn, kApps / 2) << "the grid drew cards far from the window";
  // The blocks stand in for the rows they replace: the page is as long as
  // with every card in it (a card is at least 150 px tall).
  EXPECT_GT(d->execute("return document.scrollingElement.scrollHeight;").get<int>(), kApps / 7 * 150);

  // Names sort byte by byte once lowercased: the last one ends the list.
  std::vector<std::string> names;
  for (int i = 0; i < kApps; ++i) names.push_back(name_of(i));
  std::sort(names.begin(), names.end());
  const std::string last = names.back();

  // Scrolls to the top or to the end, and waits for the window to be drawn
  // there (at the end: with the list's last card in it). The page's length
  // settles as the rows near the end are measured, and after a resize as the
  // grid takes its new columns: the place is asked for again until it holds
  // with the page's length unchanged over a few frames.
  const std::string place = R"(
      const s = document.scrollingElement;
      s.scrollTop = arguments[1] ? s.scrollHeight : 0;)";
  const std::string check = std::string(R"(
      const c = [...document.querySelectorAll('.tk-card .tk-nm')].find((n) => n.textContent === arguments[0]);
      if (arguments[1] && (!c || c.getBoundingClientRect().top >= window.innerHeight || c.getBoundingClientRect().bottom <= 0)) return false;)") +
                            kWindowDrawn;
  const auto go = [&](bool end) {
    const Json args = Json::array({last, end});
    for (int tries = 0; tries < 20; ++tries) {
      if (!d->wait_for(place + check, WindowDriver::kPageWait, args)) return false;
      const Json length = d->execute("return document.scrollingElement.scrollHeight;");
      d->execute_async("const done = arguments[0]; let n = 4; const f = () => (--n ? requestAnimationFrame(f) : done(null)); requestAnimationFrame(f);");
      if (d->execute("return document.scrollingElement.scrollHeight;") == length && d->execute(check, args) == true) return true;
    }
    return false;
  };
  for (const bool end : {false, true}) {
    for (const bool dark : {false, true}) {
      ASSERT_TRUE(d->execute(std::string("const b = document.querySelector('button[aria-label=\"Включить ") +
                             (dark ? "тёмную" : "светлую") + " тему\"]'); if (b) b.click(); return true;"));
      for (const int width : {1320, 760}) {
        d->set_window_rect(Json{{"width", width}, {"height", 860}});
        ASSERT_TRUE(go(end)) << (end ? "end " : "top ") << width << ": "
                             << d->execute("return document.scrollingElement.scrollTop;").dump();
        ASSERT_TRUE(save_screenshot(*d, std::string("transfer-long-") + (end ? "end" : "top") +
                                            (dark ? "-dark-" : "-light-") + std::to_string(width)));
      }
    }
  }

  // A focused card stays drawn, and focused, when the page scrolls away from it.
  d->set_window_rect(Json{{"width", 1320}, {"height", 860}});
  ASSERT_TRUE(go(true));
  ASSERT_TRUE(d->execute(R"(
    const b = [...document.querySelectorAll('.tk-hit')].find((x) => x.getAttribute('aria-label') === arguments[0]);
    if (!b) return false;
    b.focus();
    return true;)", Json::array({last})));
  ASSERT_TRUE(go(false));
  EXPECT_EQ(d->execute("return document.activeElement && document.activeElement.getAttribute('aria-label');"), last);
}

// The window goes back and forth between 1320 and 860 px many times, light
// and dark, with the long list scrolled part way: the program and its page
// live through every resize (a crashed page would come back as a new
// document, without the mark set here), and the list is drawn each time.
TEST_F(TransferLongList, LivesThroughResizingBackAndForth) {
  auto d = launch();
  if (HasFailure()) return;
  ASSERT_TRUE(d->wait_for(kWindowDrawn));
  d->execute("window.__unresized = true; document.scrollingElement.scrollTop = document.scrollingElement.scrollHeight / 3; return null;");
  constexpr int kRounds = 25;  // per theme; two resizes a round
  int resizes = 0;
  for (const bool dark : {false, true}) {
    ASSERT_TRUE(d->execute(std::string("const b = document.querySelector('button[aria-label=\"Включить ") +
                           (dark ? "тёмную" : "светлую") + " тему\"]'); if (b) b.click(); return true;"));
    for (int round = 0; round < kRounds; ++round) {
      for (const int width : {860, 1320}) {
        d->set_window_rect(Json{{"width", width}, {"height", 860}});
        ++resizes;
        ASSERT_TRUE(d->app_running()) << "the program ended after " << resizes << " resizes";
        ASSERT_TRUE(d->wait_for(std::string("if (window.__unresized !== true) return 'reloaded'; "
                                            "if (Math.abs(window.innerWidth - arguments[0]) >= 40) return false;") + kWindowDrawn,
                                WindowDriver::kPageWait, Json::array({width})))
            << "after " << resizes << " resizes (" << (dark ? "dark" : "light") << ", " << width << "): "
            << d->execute("return window.__unresized === true ? document.body.innerText.slice(0, 300) : 'the page was loaded anew';").dump();
      }
    }
  }
  EXPECT_EQ(resizes, 4 * kRounds);
  EXPECT_EQ(d->execute("return window.__unresized === true && document.querySelectorAll('.tk-card').length > 0;"), true);
}

}  // namespace
}  // namespace tamrisk::test
