// Phone connection events travel from the device library's thread through the
// real window shell to a listener of the page, and closing the window stops
// the watch.
#include <gtest/gtest.h>

#include <thread>

#include "support/test_support.hpp"
#include "support/window_driver.hpp"

namespace tamrisk::test {
namespace {

using namespace std::chrono_literals;

const fs::path kFakeLibrary = fs::path(TAMRISK_FAKES_BUILD_DIR) / "devices" / "libfake_imobiledevice.so";

bool log_has(const fs::path& log, const std::string& line, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  do {
    if (fs::exists(log))
      for (const auto& l : lines(read_file(log)))
        if (l == line) return true;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

TEST(DeviceEventsInWindow, ConnectionEventsReachThePageAndClosingStopsTheWatch) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under tests/window/with-display";
  TempFolder root;
  // The program in a bundle whose library folder holds the fake device library.
  Bundle bundle = make_bundle(root.path(), TAMRISK_APP_PATH);
  fs::copy_file(kFakeLibrary, bundle.tools_lib() / "libimobiledevice-1.0.so.6");
  fs::copy_file(kFakeLibrary, bundle.tools_lib() / "libplist-2.0.so.3");
  const fs::path log = root / "library.log";

  auto d = WindowDriver::start(bundle.executable,
                               {"XDG_DATA_HOME=" + (root / "data").string(),
                                "XDG_CACHE_HOME=" + (root / "cache").string(), "FAKE_IMD_LOG=" + log.string(),
                                // added, removed, an unrelated type, paired
                                "FAKE_IMD_EVENTS=1,2,9,3", "FAKE_IMD_SUBSCRIBE_DELAY_MS=200"});
  ASSERT_TRUE(d->wait_for("return document.readyState === 'complete' && !!window.__TAMRISK__;", 60s));

  // The watch is started by a script that returns at once; what the page
  // heard is read once three events have come.
  d->execute(R"(
    const b = window.__TAMRISK__;
    const seen = window.__seen = { events: [] };
    b.listen('device-connection-changed', (e) => seen.events.push(e.payload)).then(async () => {
      seen.started = await b.invoke('start_device_watch', {});
      seen.again = await b.invoke('start_device_watch', {});
    });
    return null;
  )");
  EXPECT_TRUE(d->wait_for("const s = window.__seen; return 'again' in s && s.events.length >= 3;"))
      << d->execute("return window.__seen;").dump();
  const Json got = d->execute("return window.__seen;");
  EXPECT_EQ(got["started"], true);
  EXPECT_EQ(got["again"], true) << "a running watch answers true";
  EXPECT_EQ(got["events"], Json::array({nullptr, nullptr, nullptr})) << got.dump();

  // Closing the window ends the program; on the way the watch unsubscribes.
  x11::Screen screen;
  for (auto w : screen.windows_titled("Zembra")) screen.request_close(w);
  ASSERT_TRUE(d->wait_app_exit(60s));
  EXPECT_TRUE(log_has(log, "unsubscribed", WindowDriver::kPageWait)) << read_file(log);
}

}  // namespace
}  // namespace tamrisk::test
