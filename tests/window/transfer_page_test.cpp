// The transfer page in the real window with two fake phones: the pair is found
// and read, the older phone gives, and the page is photographed light and dark
// at the window widths the layout changes at.
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "support/window_driver.hpp"

namespace tamrisk::test {
namespace {

using namespace std::chrono_literals;

const fs::path kFakeLibrary = fs::path(TAMRISK_FAKES_BUILD_DIR) / "devices" / "libfake_imobiledevice.so";
const std::string kOld = "00008030-00AA11BB22CC33DD";
const std::string kNew = "00008140-00EE44FF55AA66BB";

std::string phone_plist(const std::string& name, const std::string& type, const std::string& ios) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
         "<key>DeviceName</key><string>" + name + "</string><key>ProductType</key><string>" + type +
         "</string><key>ProductVersion</key><string>" + ios + "</string></dict></plist>";
}

class TransferPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under tests/window/with-display";
    bundle_ = make_bundle(root_.path(), TAMRISK_APP_PATH);
    for (const char* tool : {"idevice_id", "ideviceinfo", "idevicescreenshot"})
      install_fake(std::string("devices/") + tool, bundle_.tools_bin(), tool);
    fs::copy_file(kFakeLibrary, bundle_.tools_lib() / "libimobiledevice-1.0.so.6");
    fs::copy_file(kFakeLibrary, bundle_.tools_lib() / "libplist-2.0.so.3");
    write_file(root_ / "ids", kOld + "\n" + kNew + "\n");
    write_file(root_ / "phones" / (kOld + ".plist"), phone_plist("Старый", "iPhone14,5", "17.5.1"));
    write_file(root_ / "phones" / (kNew + ".plist"), phone_plist("Новый", "iPhone18,3", "26.1"));
  }

  std::unique_ptr<WindowDriver> launch() {
    const fs::path apps = fs::path(TAMRISK_FIXTURES_DIR) / "devices" / "source-phone.xml";
    return WindowDriver::start(bundle_.executable,
                               {"TAMRISK_TEST_UPDATE_ENDPOINT=https://127.0.0.1:9/update.json",
                                "XDG_DATA_HOME=" + (root_ / "data").string(),
                                "XDG_CACHE_HOME=" + (root_ / "cache").string(),
                                "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                "FAKE_IDEVICE_ID_FILE=" + (root_ / "ids").string(),
                                "FAKE_DEVICES_DIR=" + (root_ / "phones").string(), "FAKE_IMD_DEVICES=*",
                                "FAKE_IMD_RESULT_FILE=" + apps.string()});
  }

  void shoot(WindowDriver& d, const std::string& name) { ASSERT_TRUE(save_screenshot(d, name)) << "the screenshot is no PNG"; }

  TempFolder root_;
  Bundle bundle_;
};

TEST_F(TransferPageTest, FindsThePairAndPhotographsItsStates) {
  auto d = launch();
  ASSERT_TRUE(d->wait_for("return !!document.querySelector('.tk-pairblock');", 60s)) << "the pair did not show";
  // The older phone gives, the newer receives, and both were read.
  EXPECT_TRUE(d->wait_for(R"(
    const sides = [...document.querySelectorAll('.tk-pside')].map((s) => s.textContent);
    return sides.length === 2 && sides[0].includes('iPhone 13') && sides[0].includes('Источник') &&
      sides[1].includes('iPhone 17') && sides[1].includes('Получатель');)", 30s));
  EXPECT_TRUE(d->wait_for(
      "return [...document.querySelectorAll('.tk-pairblock .tk-srow .tk-num')].some((n) => /^\\d+$/.test(n.textContent));", 30s))
      << "the phones were not read";
  EXPECT_TRUE(d->wait_for("return !!document.querySelector('.tk-dock .tk-dbtn.primary');", 30s));
  // Once read, the phones are not read again by themselves.
  const Json calls = d->execute_async(R"(
    const done = arguments[arguments.length - 1];
    const b = window.__TAMRISK__;
    const invoke = b.invoke.bind(b);
    const seen = [];
    b.invoke = (cmd, args) => { seen.push(cmd); return invoke(cmd, args); };
    setTimeout(() => { b.invoke = invoke; done(seen.filter((c) => c === 'list_apps').length); }, 4000);
  )");
  EXPECT_EQ(calls, 0) << "phones were read again";

  for (const bool dark : {false, true}) {
    if (dark) {
      ASSERT_TRUE(d->wait_for(
          "const b = document.querySelector('button[aria-label=\"Включить тёмную тему\"]'); if (b) b.click(); return !!b;"));
      ASSERT_TRUE(d->wait_for("return document.documentElement.getAttribute('data-theme') === 'dark';"));
    }
    for (const int width : {1320, 1100, 860, 760}) {
      d->set_window_rect(Json{{"width", width}, {"height", 860}});
      EXPECT_TRUE(d->wait_for("return !document.querySelector('.tk-dock')?.textContent.includes('Читаем');", 30s));
      shoot(*d, std::string("transfer-pair-") + (dark ? "dark-" : "light-") + std::to_string(width));
    }
  }
}

TEST_F(TransferPageTest, WaitsForAPhone) {
  write_file(root_ / "ids", "");
  auto d = launch();
  ASSERT_TRUE(d->wait_for("return document.body.textContent.includes('Ждём iPhone');", 60s));
  for (const int width : {1320, 760}) {
    d->set_window_rect(Json{{"width", width}, {"height", 860}});
    shoot(*d, "transfer-waiting-light-" + std::to_string(width));
  }
}

}  // namespace
}  // namespace tamrisk::test
