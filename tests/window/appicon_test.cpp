// The "appicon" scheme in the real window: an icon of the cache loads as an
// image by bundle id and by name, an unknown bundle id fails to load.
#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "support/test_support.hpp"
#include "support/window_driver.hpp"

namespace tamrisk::test {
namespace {

using namespace std::chrono_literals;

// A 1x1 PNG image.
constexpr const char* kPixel =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";

TEST(AppIconScheme, ImagesLoadFromTheIconCache) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under tests/window/with-display";
  TempFolder home;
  const fs::path data = home / "data" / "app.tamrisk.desktop";
  const std::string png = *platform::base64_decode(kPixel);
  const std::string name = platform::sha256_hex(png);
  write_file(data / "CatalogIcons" / (name + ".png"), png);
  const std::string match = platform::sha256_hex(std::string("zembra.catalog.match.v1") + '\0' + "com.example.one");
  write_file(data / "Catalog.json", Json{{"apps", Json::array({Json{{"match", match}, {"iconSha256", name}}})}}.dump());

  auto d = WindowDriver::start(TAMRISK_APP_PATH, {"TAMRISK_TEST_UPDATE_ENDPOINT=https://127.0.0.1:9/update.json",
                                                  "XDG_DATA_HOME=" + (home / "data").string(),
                                                  "XDG_CACHE_HOME=" + (home / "cache").string(),
                                                  "XDG_CONFIG_HOME=" + (home / "config").string()});
  ASSERT_TRUE(d->wait_for("return document.readyState === 'complete';", 60s));
  const Json loads = d->execute_async(R"(
    const done = arguments[arguments.length - 1];
    const load = (src) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve(img.naturalWidth);
      img.onerror = () => resolve('error');
      img.src = src;
    });
    Promise.all(arguments[0].map(load)).then(done);
  )", Json::array({Json::array({"appicon://localhost/com.example.one", "appicon://localhost/x.y?s=" + name,
                                "appicon://localhost/com.example.none"})}));
  EXPECT_EQ(loads, (Json::array({1, 1, "error"}))) << loads.dump();
}

}  // namespace
}  // namespace tamrisk::test
