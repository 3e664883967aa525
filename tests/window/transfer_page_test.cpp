// The transfer page in the real window with two fake phones: the pair is found
// and read, the older phone gives, and the page is photographed light and dark
// at the window widths the layout changes at; then one application goes from
// the old phone to the new one by clicks, through the bundled App Store client
// and the fake installer, with its local store and once more in front of an
// installed upstream client (its stand-in).
#include <gtest/gtest.h>

#include <thread>

#include "support/appstore.hpp"
#include "support/test_support.hpp"
#include "support/window_driver.hpp"

namespace tamrisk::test {
namespace {

using namespace std::chrono_literals;

const fs::path kFakeLibrary = fs::path(TAMRISK_FAKES_BUILD_DIR) / "devices" / "libfake_imobiledevice.so";
const std::string kOld = "00008030-00AA11BB22CC33DD";
const std::string kNew = "00008140-00EE44FF55AA66BB";
const std::string kNext = "00008110-00CC77DD88EE99FF";

std::string phone_plist(const std::string& name, const std::string& type, const std::string& ios) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
         "<key>DeviceName</key><string>" + name + "</string><key>ProductType</key><string>" + type +
         "</string><key>ProductVersion</key><string>" + ios + "</string></dict></plist>";
}

class TransferPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under tests/window/with-display";
    bundle_ = app_bundle_with_client(root_ / "bundle");
    for (const char* tool : {"idevice_id", "ideviceinfo", "idevicescreenshot"})
      install_fake(std::string("devices/") + tool, bundle_.tools_bin(), tool);
    install_fake("install/ideviceinstaller", bundle_.tools_bin(), "ideviceinstaller");
    fs::copy_file(kFakeLibrary, bundle_.tools_lib() / "libimobiledevice-1.0.so.6");
    fs::copy_file(kFakeLibrary, bundle_.tools_lib() / "libplist-2.0.so.3");
    write_file(root_ / "ids", kOld + "\n" + kNew + "\n");
    write_file(root_ / "phones" / (kOld + ".plist"), phone_plist("Старый", "iPhone14,5", "17.5.1"));
    write_file(root_ / "phones" / (kNew + ".plist"), phone_plist("Новый", "iPhone18,3", "26.1"));
    // The old phone holds one application bought under anna@example.com; the new one none.
    write_file(root_ / "apps" / (kOld + ".xml"),
               read_file(fs::path(TAMRISK_FIXTURES_DIR) / "devices" / "road-source-phone.xml"));
    // One application a line, so the fake installer can put what it installs on the phone.
    write_file(root_ / "apps" / (kNew + ".xml"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>\n</dict></plist>\n");
    write_file(root_ / "installer" / "apps_dir", (root_ / "apps").string());
    Json app = AppStoreFolder::app();
    app["fillBytes"] = 2'000'000;
    app["delayMs"] = 300;  // about ten seconds: long enough to photograph the running transfer
    store_.write(Json{{"accounts", Json::array({AppStoreFolder::account()})}, {"apps", Json::array({app})}});
    write_file(root_ / "installer" / "list", "absent\npresent\n");  // not on the new phone before, there after
  }

  // `env` entries replace the fixture's own of the same name.
  std::unique_ptr<WindowDriver> launch(const std::vector<std::string>& env = {}) {
    std::vector<std::string> all = {"TAMRISK_TEST_UPDATE_ENDPOINT=https://127.0.0.1:9/update.json",
                                    "XDG_DATA_HOME=" + (root_ / "data").string(),
                                    "XDG_CACHE_HOME=" + store_.cache().string(),
                                    "ZEMBRA_IPATOOL_STORE=" + store_.store().string(),
                                    "TAMRISK_FAKE_INSTALL=" + (root_ / "installer").string(),
                                    "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                    "FAKE_IDEVICE_ID_FILE=" + (root_ / "ids").string(),
                                    "FAKE_DEVICES_DIR=" + (root_ / "phones").string(), "FAKE_IMD_DEVICES=*",
                                    "FAKE_IMD_RESULT_DIR=" + (root_ / "apps").string()};
    all.insert(all.end(), env.begin(), env.end());
    return WindowDriver::start(bundle_.executable, all);
  }

  // The application of the old phone is chosen and its transfer started.
  static void start_the_road(WindowDriver& d) {
    ASSERT_TRUE(d.wait_for(R"(
      const card = [...document.querySelectorAll('button[aria-pressed]')].find((b) => b.getAttribute('aria-label') === 'Example' || b.textContent.includes('Example'));
      return !!card && card.getAttribute('aria-pressed') === 'true';)"))
        << d.execute("return document.body.innerText;").dump();
    // The start button ignores presses in the dock's first half second: pressed
    // again (at most every 2 s) until the start gives way to the run.
    ASSERT_TRUE(d.wait_for(R"(
      const b = [...document.querySelectorAll('button')].find((x) => x.textContent.includes('Скачать и установить'));
      if (!b) return !!window.__roadPressed;
      if (b.disabled) return false;
      if (!window.__roadPressed || Date.now() - window.__roadPressed > 2000) {
        window.__roadPressed = Date.now();
        b.click();
      }
      return false;)", 60s)) << d.execute("return document.body.innerText;").dump();
  }

  // The run asks for the Apple ID the application was bought with: sign in
  // through the dialog, step by step.
  static void sign_in_in_dialog(WindowDriver& d) {
    for (const auto& [label, value] : std::vector<std::pair<std::string, std::string>>{
             {"Apple ID", "anna@example.com"}, {"Пароль", "secret"}, {"Код из 6 цифр", "123456"}}) {
      ASSERT_TRUE(d.wait_for(R"(
        const [label, value] = arguments;
        const l = document.querySelector('label[for="apple-auth-input"]');
        const input = document.getElementById('apple-auth-input');
        const submit = document.querySelector('.apple-auth-submit');
        if (!l || l.textContent !== label || !input || !submit) return false;
        if (input.value !== value) {
          Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
          input.dispatchEvent(new Event('input', { bubbles: true }));
          return false;
        }
        if (submit.disabled) return false;
        submit.click();
        return true;)", 60s, Json::array({label, value})))
          << label << ": " << d.execute("return document.body.innerText;").dump();
    }
  }

  // The installer's calls that installed a package.
  std::vector<std::string> installs() const {
    std::vector<std::string> out;
    for (const auto& l : lines(read_file(root_ / "installer" / "calls")))
      if (l.find(" install ") != std::string::npos) out.push_back(l);
    return out;
  }

  void shoot(WindowDriver& d, const std::string& name) { ASSERT_TRUE(save_screenshot(d, name)) << "the screenshot is no PNG"; }

  // Waits for `body` while the run moves: a download and an installation may
  // take as long on a loaded machine as what the page says of the run keeps
  // changing; a run that says the same for minutes has stopped.
  static bool wait_while_running(WindowDriver& d, const std::string& body, const Json& args = Json::array()) {
    constexpr auto kStill = std::chrono::minutes(3);
    const std::string said = R"(
      const text = (sel) => document.querySelector(sel)?.innerText ?? '';
      return text('.tk-dock') + '|' + text('[aria-label="Приложения в переносе"]');)";
    Json last;
    auto still_until = std::chrono::steady_clock::now() + kStill;
    while (!d.wait_for(body, 1s, args)) {
      const Json now = d.execute(said);
      if (now != last) {
        last = now;
        still_until = std::chrono::steady_clock::now() + kStill;
      } else if (std::chrono::steady_clock::now() > still_until) {
        return false;
      }
    }
    return true;
  }

  AppStoreFolder store_;
  TempFolder root_;
  Bundle bundle_;
};

TEST_F(TransferPageTest, FindsThePairAndTransfersAnApplicationByClicks) {
  auto d = launch();
  ASSERT_TRUE(d->wait_for("return !!document.querySelector('.tk-pairblock');", 60s)) << "the pair did not show";
  // The older phone gives, the newer receives, and both were read.
  EXPECT_TRUE(d->wait_for(R"(
    const sides = [...document.querySelectorAll('.tk-pside')].map((s) => s.textContent);
    return sides.length === 2 && sides[0].includes('iPhone 13') && sides[0].includes('Источник') &&
      sides[1].includes('iPhone 17') && sides[1].includes('Получатель');)"));
  EXPECT_TRUE(d->wait_for(
      "return [...document.querySelectorAll('.tk-pairblock .tk-srow .tk-num')].some((n) => /^\\d+$/.test(n.textContent));"))
      << "the phones were not read";
  EXPECT_TRUE(d->wait_for("return !!document.querySelector('.tk-dock .tk-dbtn.primary');"));
  // Once read, the phones are not read again by themselves: the page's
  // commands are counted over four seconds of its own clock.
  d->execute(R"(
    const b = window.__TAMRISK__;
    const invoke = b.invoke.bind(b);
    const seen = window.__seenCommands = { since: Date.now(), list: [] };
    b.invoke = (cmd, args) => { seen.list.push(cmd); return invoke(cmd, args); };
    window.__restoreInvoke = () => { b.invoke = invoke; };
    return null;)");
  ASSERT_TRUE(d->wait_for("return Date.now() - window.__seenCommands.since >= 4000;"));
  const Json calls = d->execute("window.__restoreInvoke(); return window.__seenCommands.list.filter((c) => c === 'list_apps').length;");
  EXPECT_EQ(calls, 0) << "phones were read again";

  for (const bool dark : {false, true}) {
    if (dark) {
      ASSERT_TRUE(d->wait_for(
          "const b = document.querySelector('button[aria-label=\"Включить тёмную тему\"]'); if (b) b.click(); return !!b;"));
      ASSERT_TRUE(d->wait_for("return document.documentElement.getAttribute('data-theme') === 'dark';"));
    }
    for (const int width : {1320, 1100, 860, 760}) {
      d->set_window_rect(Json{{"width", width}, {"height", 860}});
      EXPECT_TRUE(d->wait_for("return !document.querySelector('.tk-dock')?.textContent.includes('Читаем');"));
      shoot(*d, std::string("transfer-pair-") + (dark ? "dark-" : "light-") + std::to_string(width));
    }
  }

  // The road: the application of the old phone is chosen, downloaded and installed.
  d->set_window_rect(Json{{"width", 1320}, {"height", 860}});
  start_the_road(*d);
  sign_in_in_dialog(*d);
  const bool running = d->wait_for(R"(
    return !!document.querySelector('[aria-label="Приложения в переносе"]') &&
      /Скачива/.test(document.body.innerText);)", 60s);
  EXPECT_TRUE(running) << d->execute("return document.body.innerText;").dump();
  // The card of an application in the run stays clear, though its choice is
  // locked: what is drawn inside it (the locked button) is not dimmed either.
  EXPECT_EQ(d->execute(R"(
    const c = document.querySelector('.tk-card.run');
    if (!c) return 'no card';
    let o = 1;
    for (let e = c.querySelector('.tk-hit .tk-nm'); e; e = e.parentElement) o *= Number(getComputedStyle(e).opacity);
    return String(o);)"), "1");
  for (const bool dark : {true, false}) {
    if (!dark) {
      ASSERT_TRUE(d->execute(
          "const b = document.querySelector('button[aria-label=\"Включить светлую тему\"]'); if (b) b.click(); return !!b;"));
    }
    for (const int width : {1320, 860, 760}) {
      d->set_window_rect(Json{{"width", width}, {"height", 860}});
      shoot(*d, std::string("transfer-running-") + (dark ? "dark-" : "light-") + std::to_string(width));
    }
  }
  ASSERT_TRUE(wait_while_running(*d, "return document.body.innerText.includes('Всё готово');"))
      << d->execute("return document.body.innerText;").dump();
  EXPECT_TRUE(d->execute("return document.body.innerText.includes('Всё готово: установлено 1');"))
      << d->execute("return document.body.innerText;").dump();
  // The dock's buttons keep their padding: the text stays inside the button.
  d->set_window_rect(Json{{"width", 1320}, {"height", 860}});
  EXPECT_TRUE(d->wait_for(R"(
    const b = [...document.querySelectorAll('.tk-dock .tk-dbtn')].find((x) => x.textContent.trim() === 'Готово');
    if (!b) return false;
    const text = document.createRange();
    text.selectNodeContents(b);
    const inner = text.getBoundingClientRect(), outer = b.getBoundingClientRect();
    return inner.left - outer.left >= 12 && outer.right - inner.right >= 12;)"))
      << "the text of «Готово» touches the button's edges";
  for (const bool dark : {false, true}) {
    if (dark) {
      ASSERT_TRUE(d->execute(
          "const b = document.querySelector('button[aria-label=\"Включить тёмную тему\"]'); if (b) b.click(); return !!b;"));
    }
    for (const int width : {1320, 860, 760}) {
      d->set_window_rect(Json{{"width", width}, {"height", 860}});
      shoot(*d, std::string("transfer-done-") + (dark ? "dark-" : "light-") + std::to_string(width));
    }
  }

  // Back at the start the phones are read again: the new phone has the
  // application now, and nothing is offered twice.
  ASSERT_TRUE(d->wait_for(R"(
    const b = [...document.querySelectorAll('.tk-dock .tk-dbtn')].find((x) => x.textContent.trim() === 'Готово');
    if (b) b.click();
    return !!b;)"));
  EXPECT_TRUE(d->wait_for(R"(
    const have = [...document.querySelectorAll('.tk-pairblock .tk-srow')].find((r) => r.textContent.includes('уже есть на получателе'));
    return !!have && have.textContent.includes('1') && document.querySelector('.tk-dock')?.textContent.includes('Ничего не выбрано') === true;)", 60s))
      << d->execute("return document.body.innerText;").dump();

  // On disk: the installer got the package downloaded for this sign-in (a
  // personal one, removed at the end of the run), the counter says
  // one installation and the journal holds the run with its sign-in trail.
  const fs::path data = root_ / "data" / "app.tamrisk.desktop";
  const std::vector<std::string> installs = this->installs();
  ASSERT_EQ(installs.size(), 1u);
  const std::string prefix = "ideviceinstaller -u " + kNew + " install ";
  ASSERT_EQ(installs[0].rfind(prefix, 0), 0u) << installs[0];
  const fs::path package = installs[0].substr(prefix.size());
  EXPECT_EQ(package.filename(), "123.ipa");
  EXPECT_EQ(package.parent_path().parent_path(), data / "PersonalDownloads");
  EXPECT_TRUE(eventually([&] { return !fs::exists(package.parent_path()); }, 60s)) << "the personal package outlived the run";
  EXPECT_EQ(Json::parse(read_file(data / "installation-counts.json")), Json({{"123", 1}}));
  const auto runs = lines(read_file(data / "History" / "runs.jsonl"));
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_NE(runs[0].find("\"bundleId\":\"com.example.app\""), std::string::npos) << runs[0];
  const Json run = Json::parse(runs[0]);
  EXPECT_EQ(run["outcome"], "ok");
  EXPECT_EQ(run["device"]["model"], "iPhone18,3");
  ASSERT_EQ(run["items"].size(), 1u);
  EXPECT_EQ(run["items"][0]["status"], "installed");
  EXPECT_EQ(run["items"][0]["version"], "1.1");
  EXPECT_EQ(run["loginTrail"].back()["e"], "signed_in");
}

// One USB port: the old phone is read, chosen from and unplugged; what was
// chosen stays on the page for the new phone, and the next phone plugged in
// is read as the source.
TEST_F(TransferPageTest, KeepsTheChoiceWhenTheReadSourceIsUnplugged) {
  auto d = launch();
  const std::string chosen = R"(
    const card = [...document.querySelectorAll('.tk-apps button[aria-pressed]')].find((b) => b.getAttribute('aria-label') === 'Example');
    return !!card && card.getAttribute('aria-pressed') === 'true';)";
  ASSERT_TRUE(d->wait_for("return document.querySelectorAll('.tk-pside').length === 2;", 60s))
      << d->execute("return document.body.innerText;").dump();
  ASSERT_TRUE(d->wait_for(chosen)) << d->execute("return document.body.innerText;").dump();
  // The phone tools no longer list the old phone; the device watch tells the page.
  const auto plugged = [&](const std::string& ids) {
    write_file(root_ / "ids", ids);
    d->execute("window.__TAMRISK__.invoke('shell_test_emit', { event: 'device-connection-changed' }); return null;");
  };
  plugged(kNew + "\n");
  ASSERT_TRUE(d->wait_for("return !!document.querySelector('.tk-chooser') && !document.body.innerText.includes('iPhone 13');"))
      << d->execute("return document.body.innerText;").dump();
  EXPECT_TRUE(d->execute("return !!document.querySelector('.tk-app .tk-nav') && document.body.innerText.includes('iPhone 17');") == true)
      << d->execute("return document.body.innerText;").dump();
  ASSERT_TRUE(d->wait_for(
      "const b = [...document.querySelectorAll('.tk-choice')].find((x) => x.textContent.includes('Это получатель')); b?.click(); return !!b;"));
  ASSERT_TRUE(d->wait_for(chosen)) << "the choice did not survive: " << d->execute("return document.body.innerText;").dump();
  EXPECT_TRUE(d->wait_for("return document.querySelector('.tk-dock')?.textContent.includes('Выбрано 1 из 1') === true;"))
      << d->execute("return document.querySelector('.tk-dock')?.textContent ?? null;").dump();
  for (const bool dark : {false, true}) {
    d->execute(std::string("document.documentElement.dataset.theme = '") + (dark ? "dark" : "light") + "'; return null;");
    for (const int width : {1320, 860, 760}) {
      d->set_window_rect(Json{{"width", width}, {"height", 860}});
      ASSERT_TRUE(d->wait_for("return Math.abs(window.innerWidth - arguments[0]) < 40;", WindowDriver::kPageWait, Json::array({width})));
      shoot(*d, std::string("transfer-source-gone-") + (dark ? "dark-" : "light-") + std::to_string(width));
    }
  }

  // The next phone comes and gives; the carried choice stays beside its applications.
  write_file(root_ / "phones" / (kNext + ".plist"), phone_plist("Следующий", "iPhone15,2", "17.4"));
  std::string next = read_file(fs::path(TAMRISK_FIXTURES_DIR) / "devices" / "road-source-phone.xml");
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"com.example.app", "com.example.next"}, {">Example<", ">Следующее<"}, {"<integer>123</integer>", "<integer>124</integer>"}})
    for (auto at = next.find(from); at != std::string::npos; at = next.find(from, at + to.size())) next.replace(at, from.size(), to);
  write_file(root_ / "apps" / (kNext + ".xml"), next);
  plugged(kNew + "\n" + kNext + "\n");
  EXPECT_TRUE(d->wait_for(R"(
    const sides = [...document.querySelectorAll('.tk-pside')].map((s) => s.textContent);
    const cards = [...document.querySelectorAll('.tk-apps button[aria-pressed]')].map((b) => b.getAttribute('aria-label'));
    return sides.length === 2 && sides[0].includes('iPhone 14 Pro') && sides[0].includes('Источник') &&
      cards.includes('Следующее') && cards.includes('Example');)", 60s))
      << d->execute("return document.body.innerText;").dump();
}

// The library picker over a library of thirty applications: scrolled half
// way, its bar lies on the dialog's bottom edge, so no card shows below it.
TEST_F(TransferPageTest, LibraryPickerKeepsItsBarOnTheDialogsEdge) {
  Json apps = Json::array();
  for (int i = 0; i < 30; ++i)
    apps.push_back({{"bundleId", "com.example.saved" + std::to_string(i)}, {"name", "Сохранённое " + std::to_string(i)},
                    {"version", "1.0"}, {"appStoreId", std::to_string(5000 + i)}, {"icon", nullptr}, {"accounts", Json::array()},
                    {"groupId", nullptr}, {"savedAt", "2024-03-01T10:00:00.000Z"}, {"updatedAt", "2024-03-01T10:00:00.000Z"},
                    {"source", "manual"}, {"lastInstalledAt", nullptr}, {"versions", Json::array()}});
  write_file(root_ / "data" / "app.tamrisk.desktop" / "Library" / "library.json",
             Json{{"schemaVersion", 1}, {"groups", Json::array()}, {"apps", apps}}.dump(), fs::perms(0600));
  auto d = launch();
  ASSERT_TRUE(d->wait_for(R"(
    const b = [...document.querySelectorAll('.tk-apps .tk-lnk')].find((x) => x.textContent.includes('Добавить из библиотеки'));
    if (!b || b.disabled) return false;
    b.click();
    return true;)", 60s)) << d->execute("return document.body.innerText;").dump();
  ASSERT_TRUE(d->wait_for("return document.querySelectorAll('.library-dialog.picker .tk-libcard').length === 30;"));
  for (const bool dark : {false, true}) {
    d->execute(std::string("document.documentElement.dataset.theme = '") + (dark ? "dark" : "light") + "'; return null;");
    for (const int width : {1320, 860, 760}) {
      d->set_window_rect(Json{{"width", width}, {"height", 860}});
      ASSERT_TRUE(d->wait_for("return Math.abs(window.innerWidth - arguments[0]) < 40;", WindowDriver::kPageWait, Json::array({width})));
      EXPECT_TRUE(d->wait_for(R"(
        const dlg = document.querySelector('.library-dialog.picker'), bar = dlg.querySelector('.tk-pickbar');
        dlg.scrollTop = (dlg.scrollHeight - dlg.clientHeight) / 2;
        const D = dlg.getBoundingClientRect(), B = bar.getBoundingClientRect();
        return dlg.scrollHeight > dlg.clientHeight + 200 && B.bottom >= D.bottom - 2 && B.top < D.bottom - 40;)"))
          << "cards show below the picker's bar at " << width;
      shoot(*d, std::string("library-picker-") + (dark ? "dark-" : "light-") + std::to_string(width));
    }
  }
}

TEST_F(TransferPageTest, TransfersThroughAnInstalledUpstreamClient) {
  FakeUpstream upstream;
  upstream.account("anna@example.com", "secret", "123456");
  upstream.app("123", "com.example.app", {{"845", "1.0"}, {"846", "1.1"}}, 2'000'000);
  upstream.set("apps/123/delay", "0.05");
  auto d = launch({"ZEMBRA_IPATOOL_STORE=" + (upstream.root() / "no-store").string(),
                   "XDG_CACHE_HOME=" + upstream.cache().string()});
  ASSERT_TRUE(d->wait_for("return !!document.querySelector('.tk-dock .tk-dbtn.primary');", 60s))
      << d->execute("return document.body.innerText;").dump();
  start_the_road(*d);
  sign_in_in_dialog(*d);
  EXPECT_TRUE(d->wait_for("return /Скачива/.test(document.body.innerText);", 60s))
      << d->execute("return document.body.innerText;").dump();
  ASSERT_TRUE(wait_while_running(*d, "return document.body.innerText.includes('Всё готово: установлено 1');"))
      << d->execute("return document.body.innerText;").dump();
  ASSERT_EQ(installs().size(), 1u);
  EXPECT_NE(installs()[0].find("/123.ipa"), std::string::npos) << installs()[0];
  EXPECT_EQ(upstream.calls().find("secret"), std::string::npos);
}

TEST_F(TransferPageTest, TodaysUpstreamRefusalsShowTheirOwnMessages) {
  // Upstream draws its progress bar before it asks the store: each refusal
  // comes on the bar's line and reaches the page with its own reason.
  const struct {
    const char* failure;  // of the application at the stand-in
    const char* shown;
  } cases[] = {
      {"licence", "Аккаунт тот же, но Apple не выдала"},
      {"network", "Ошибка соединения с Apple"},
      {"server", "Сервер Apple ответил ошибкой"},  // not the user's internet
      {"expired", "Apple запросила повторный вход"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    FakeUpstream upstream;
    upstream.account("anna@example.com", "secret", "123456");
    upstream.app("123", "com.example.app", {{"845", "1.0"}, {"846", "1.1"}}, 2'000'000);
    if (std::string(c.failure) == "licence") upstream.set("apps/123/licensed", "someone@example.com\n");
    else upstream.set("apps/123/failure", c.failure);
    TempFolder data;
    auto d = launch({"ZEMBRA_IPATOOL_STORE=" + (upstream.root() / "no-store").string(),
                     "XDG_CACHE_HOME=" + upstream.cache().string(), "XDG_DATA_HOME=" + data.path().string()});
    ASSERT_TRUE(d->wait_for("return !!document.querySelector('.tk-dock .tk-dbtn.primary');", 60s))
        << d->execute("return document.body.innerText;").dump();
    start_the_road(*d);
    sign_in_in_dialog(*d);
    EXPECT_TRUE(wait_while_running(*d, "return document.body.innerText.includes(arguments[0]);", Json::array({c.shown})))
        << d->execute("return document.body.innerText;").dump();
    shoot(*d, std::string("transfer-upstream-refusal-") + c.failure);
    EXPECT_TRUE(!fs::exists(root_ / "installer" / "calls") || installs().empty()) << "nothing was installed";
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
  // The help names usbmuxd, the usual reason Linux does not see a phone, and
  // opening it keeps the whole page, down to its foot note, in the window.
  ASSERT_TRUE(d->execute("const b = [...document.querySelectorAll('button')].find((x) => x.textContent === 'Телефон не появляется?');"
                         "if (!b) return false; b.click(); return true;") == true);
  ASSERT_TRUE(d->wait_for("return !!document.querySelector('.tk-helpbox');"));
  EXPECT_TRUE(d->execute("return document.querySelector('.tk-helpbox').textContent.includes('usbmuxd');") == true);
  for (const bool dark : {false, true}) {
    d->execute(std::string("document.documentElement.dataset.theme = '") + (dark ? "dark" : "light") + "'; return null;");
    for (const int width : {1320, 860, 760}) {
      d->set_window_rect(Json{{"width", width}, {"height", 860}});
      EXPECT_TRUE(d->wait_for(R"(
        window.scrollTo(0, 0);
        const foot = document.querySelector('.app-footnote').getBoundingClientRect();
        return Math.abs(window.innerWidth - arguments[0]) < 40 && foot.top >= 0 && foot.bottom <= window.innerHeight + 1;)",
                              WindowDriver::kPageWait, Json::array({width})))
          << "the foot note left the window at " << width;
      shoot(*d, std::string("transfer-waiting-help-") + (dark ? "dark-" : "light-") + std::to_string(width));
    }
  }
}

}  // namespace
}  // namespace tamrisk::test
