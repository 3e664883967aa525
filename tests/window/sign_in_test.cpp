// Signing in through the sign-in dialog of the real window against the bundled
// App Store client and its local store: a wrong password is refused with the
// dialog's Russian explanation, then the right password and the code sign the
// account in. Once more in front of an installed upstream client (its
// stand-in of today's upstream, whose first sign-in prepares for a while), and
// on a computer with neither, where the dialog says what to set up before any
// password. Screenshots of the password, preparation, code and set-up screens,
// light and dark, wide and narrow.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "support/appstore.hpp"
#include "support/test_support.hpp"
#include "support/window_driver.hpp"

namespace tamrisk::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEmail = "anna.petrova@example.com";

// Types into the dialog's field the way React hears it, then submits the form;
// false while the button is still disabled (the page takes the value, or saves
// a choice, first), so callers wait until the click is made.
constexpr const char* kTypeAndSubmit = R"(
  const input = document.getElementById('apple-auth-input');
  if (!input) return false;
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, arguments[0]);
  input.dispatchEvent(new Event('input', { bubbles: true }));
  const submit = document.querySelector('.apple-auth-dialog .apple-auth-submit');
  if (!submit || submit.disabled) return false;
  submit.click();
  return true;
)";

// A page script: true once the sign-in dialog's text holds `text` (no quote in it).
std::string dialog_says(const std::string& text) {
  return "return (document.querySelector('.apple-auth-dialog')?.textContent ?? '').includes('" + text + "');";
}

// The field's label names the screen: "Apple ID", "Пароль", "Код из 6 цифр".
std::string screen_is(const std::string& label) {
  return "const l = document.querySelector(\"label[for='apple-auth-input']\");"
         "const i = document.getElementById('apple-auth-input');"
         "return !!l && l.textContent === '" + label + "' && !!i && !i.disabled;";
}

class SignInWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under tests/window/with-display";
    write_file(home_ / "data" / "zembra-ipatool" / "store" / "store.json",
               Json{{"accounts", Json::array({Json{{"email", kEmail},
                                                   {"password", "secret"},
                                                   {"code", "123456"},
                                                   {"dsid", "0001234567"},
                                                   {"storefront", "143469-16,32"},
                                                   {"name", "Anna"}}})},
                    {"apps", Json::array()}}
                   .dump());
  }

  std::unique_ptr<WindowDriver> launch(const std::vector<std::string>& env = {}) {
    std::vector<std::string> all = {"TAMRISK_TEST_UPDATE_ENDPOINT=https://127.0.0.1:9/update.json",
                                    "XDG_DATA_HOME=" + (home_ / "data").string(),
                                    "XDG_CACHE_HOME=" + (home_ / "cache").string(),
                                    "XDG_CONFIG_HOME=" + (home_ / "config").string()};
    all.insert(all.end(), env.begin(), env.end());
    auto d = WindowDriver::start(TAMRISK_APP_PATH, all);
    EXPECT_TRUE(d->wait_for("return document.readyState === 'complete' && !!document.querySelector('.tk-side-foot');",
                            60s))
        << "the page did not render";
    return d;
  }

  // The current screen, light and dark, at the default and the narrow width.
  static void shoot(WindowDriver& d, const std::string& name) {
    for (const std::string theme : {"light", "dark"}) {
      if (d.execute("return document.documentElement.dataset.theme;") != theme) {
        ASSERT_EQ(d.execute("const b = document.querySelector(\"[aria-label='Включить тёмную тему'], "
                            "[aria-label='Включить светлую тему']\"); if (!b) return false; b.click(); return true;"),
                  true);
      }
      ASSERT_TRUE(d.wait_for("return document.documentElement.dataset.theme === '" + theme + "';"));
      for (const int width : {1320, 760}) {
        d.set_window_rect(Json{{"width", width}, {"height", 860}});
        ASSERT_TRUE(d.wait_for("return Math.abs(window.innerWidth - " + std::to_string(width) + ") < 40;"));
        EXPECT_TRUE(save_screenshot(d, name + "-" + theme + "-" + std::to_string(width)));
      }
    }
    d.set_window_rect(Json{{"width", 1320}, {"height", 860}});
  }

  // Opens the sign-in dialog from the empty plaque.
  static void open_dialog(WindowDriver& d) {
    ASSERT_TRUE(d.wait_for("const p = document.querySelector('.tk-plaque.empty');"
                           "return !!p && p.getAttribute('aria-disabled') !== 'true';",
                           60s));
    // Pressed again until the dialog stands: on a loaded machine a press can
    // come before the page listens for it.
    ASSERT_TRUE(d.wait_for("if (!document.querySelector('.apple-auth-dialog'))"
                           "  document.querySelector('.tk-plaque.empty')?.click();"
                           "return !!document.querySelector('.apple-auth-dialog');",
                           60s));
    ASSERT_TRUE(d.wait_for(screen_is("Apple ID"), 60s)) << dialog_text(d);
  }

  // The dialog opened, the e-mail and then `password` sent.
  static void send_email_and_password(WindowDriver& d, const std::string& password) {
    ASSERT_NO_FATAL_FAILURE(open_dialog(d));
    ASSERT_TRUE(d.wait_for(kTypeAndSubmit, WindowDriver::kPageWait, Json::array({kEmail})));
    ASSERT_TRUE(d.wait_for(screen_is("Пароль"), 90s)) << dialog_text(d);
    ASSERT_TRUE(d.wait_for(kTypeAndSubmit, WindowDriver::kPageWait, Json::array({password})));
  }

  // The code goes in, the dialog closes and the plaque names the account.
  static void submit_code_and_see_the_account(WindowDriver& d) {
    ASSERT_TRUE(d.wait_for(kTypeAndSubmit, WindowDriver::kPageWait, Json::array({"123456"})));
    ASSERT_TRUE(d.wait_for("const p = document.querySelector('.tk-plaque:not(.empty)');"
                           "return !!p && p.textContent.includes('" + std::string(kEmail) + "');",
                           60s))
        << d.execute("return document.querySelector('.tk-side').textContent;").dump();
    EXPECT_TRUE(d.wait_for("return !document.querySelector('.apple-auth-dialog');")) << "the dialog closes";
  }

  static std::string dialog_text(WindowDriver& d) {
    return d.execute("return document.querySelector('.apple-auth-dialog')?.textContent ?? '';").get<std::string>();
  }

  TempFolder home_;
};

TEST_F(SignInWindow, WrongPasswordThenPasswordAndCodeSignIn) {
  auto d = launch();
  open_dialog(*d);
  ASSERT_TRUE(d->wait_for(kTypeAndSubmit, WindowDriver::kPageWait, Json::array({kEmail})));

  // The password screen comes once the client's sign-in files are prepared.
  ASSERT_TRUE(d->wait_for(screen_is("Пароль"), 90s))
      << d->execute("return document.querySelector('.apple-auth-dialog')?.textContent;").dump();
  shoot(*d, "signin-password");

  ASSERT_TRUE(d->wait_for(kTypeAndSubmit, WindowDriver::kPageWait, Json::array({"not-the-password"})));
  ASSERT_TRUE(d->wait_for("const e = [...document.querySelectorAll('.auth-input-error')]"
                          "  .find((x) => x.textContent.includes('Apple не приняла Apple ID или пароль.'));"
                          "return !!e;",
                          60s))
      << d->execute("return document.querySelector('.apple-auth-dialog')?.textContent;").dump();
  EXPECT_TRUE(d->execute("return document.querySelector('.apple-auth-dialog').textContent;")
                  .get<std::string>()
                  .find("Проверьте адрес и раскладку клавиатуры.") != std::string::npos);
  EXPECT_TRUE(save_screenshot(*d, "signin-password-wrong"));

  ASSERT_TRUE(d->wait_for(screen_is("Пароль")));
  ASSERT_TRUE(d->wait_for(kTypeAndSubmit, WindowDriver::kPageWait, Json::array({"secret"})));
  ASSERT_TRUE(d->wait_for(screen_is("Код из 6 цифр"), 60s))
      << d->execute("return document.querySelector('.apple-auth-dialog')?.textContent;").dump();
  shoot(*d, "signin-code");

  submit_code_and_see_the_account(*d);
  EXPECT_TRUE(fs::exists(home_ / "cache" / "zembra-ipatool" / "sap" / "account.json"))
      << "the client keeps the sign-in";
}

TEST_F(SignInWindow, SignsInWithACodeThroughAnInstalledUpstreamClient) {
  FakeUpstream upstream;  // also points the program away from the local store
  upstream.account(kEmail, " secret pass ", "123456");
  // Today's upstream prepares its first sign-in after the password; it ends
  // when the test has seen the dialog say so.
  upstream.set("prepare_hang", "");
  auto d = launch();
  // A password with spaces at both ends reaches upstream as it was typed.
  ASSERT_NO_FATAL_FAILURE(send_email_and_password(*d, " secret pass "));
  ASSERT_TRUE(d->wait_for(dialog_says("Готовим первый вход"), 60s)) << dialog_text(*d);
  EXPECT_EQ(dialog_text(*d).find("Проверяем пароль у Apple"), std::string::npos) << dialog_text(*d);
  shoot(*d, "signin-preparing");
  fs::remove(upstream.apple() / "prepare_hang");
  ASSERT_TRUE(d->wait_for(screen_is("Код из 6 цифр"), 60s)) << dialog_text(*d);
  submit_code_and_see_the_account(*d);
  EXPECT_TRUE(fs::exists(home_ / "cache" / "zembra-ipatool" / "sap" / "upstream" / ".local" / "state" / "ipatool" /
                         "account"))
      << "upstream keeps the sign-in in its file keyring in the client's private folder";
  EXPECT_EQ(upstream.calls().find("secret"), std::string::npos);
  EXPECT_EQ(upstream.calls().find(kEmail), std::string::npos) << "the e-mail is typed, not on a command line";
  EXPECT_FALSE(fs::exists(upstream.apple() / "dbus-daemons")) << "upstream launched a bus daemon";
}

TEST_F(SignInWindow, SaysWhenTheSignInFilesCannotBeDownloaded) {
  // Upstream's first sign-in fetches the runtime that signs its requests; its
  // address does not resolve here. That is said, not Apple's silence.
  FakeUpstream upstream;
  upstream.account(kEmail, "secret", "123456");
  upstream.set("runtime_failure", "dns");
  auto d = launch();
  ASSERT_NO_FATAL_FAILURE(send_email_and_password(*d, "secret"));
  ASSERT_TRUE(d->wait_for(dialog_says("Не удалось скачать файлы для входа."), 60s)) << dialog_text(*d);
  EXPECT_EQ(dialog_text(*d).find("Apple не ответила"), std::string::npos) << dialog_text(*d);
  EXPECT_EQ(d->execute("return [...document.querySelectorAll('.apple-auth-dialog button')]"
                       "  .some((b) => b.textContent === 'Попробовать снова');"),
            true)
      << dialog_text(*d);
  shoot(*d, "signin-files-not-downloaded");
}

// A sign-out that upstream refuses (its keyring's account cannot be removed):
// the open account menu says why under the confirmation's buttons, where the
// user has just pressed «Выйти», with upstream's own words and the long path
// in them kept inside the menu, not covered by anything; once the menu
// closes, the sidebar says it, kept inside the sidebar. Both read from the
// painted screenshot, light and dark, wide and narrow.
TEST_F(SignInWindow, ASignOutThatCannotFinishSaysWhy) {
  FakeUpstream upstream;
  upstream.account(kEmail, "secret", "123456");
  const fs::path state = home_ / "cache" / "zembra-ipatool" / "sap" / "upstream" / ".local" / "state" / "ipatool";
  {
    EnvOverride cache("XDG_CACHE_HOME", (home_ / "cache").string());  // the window's own
    upstream.sign_in(kEmail, "secret", "123456");
  }
  ASSERT_TRUE(fs::exists(state / "account"));
  auto d = launch();
  ASSERT_TRUE(d->wait_for("const p = document.querySelector('.tk-plaque:not(.empty)');"
                          "return !!p && p.textContent.includes('" + std::string(kEmail) + "');",
                          60s))
      << d->execute("return document.querySelector('.tk-side').textContent;").dump();
  fs::remove(state / "account");
  write_file(state / "account" / "kept", "");
  ASSERT_TRUE(d->wait_for("document.querySelector('.tk-plaque:not(.empty)')?.click();"
                          "return !!document.querySelector('.tk-pop .tk-exit');"));
  ASSERT_TRUE(d->wait_for("document.querySelector('.tk-pop .tk-exit')?.click();"
                          "return !!document.querySelector('.tk-confirm .tk-mbtn.danger');"));
  ASSERT_EQ(d->execute("document.querySelector('.tk-confirm .tk-mbtn.danger').click(); return true;"), true);
  const std::string said = "'Не удалось удалить сохранённый вход. ipatool отказал: failed to remove account from keychain'";
  const std::string in_menu = "document.querySelector('.tk-pop .tk-confirm [role=alert]')";
  // The menu stays, ready for another try, and says why.
  ASSERT_TRUE(d->wait_for("const b = document.querySelector('.tk-pop .tk-confirm .tk-mbtn.danger');"
                          "return (" + in_menu + "?.textContent ?? '').startsWith(" + said + ") && !!b && b.textContent === 'Выйти';",
                          60s))
      << "the open menu does not say why: " << d->execute("return document.querySelector('.tk-side').textContent;").dump();
  EXPECT_NE(d->execute("return " + in_menu + ".textContent;").get<std::string>().find("directory not empty."), std::string::npos);

  // The reason's red text stands in the top and the bottom half of its box
  // in the screenshot, so no line of it is cut off or covered. What is
  // painted can trail the page on a loaded machine: the shot is taken again
  // while it does not show that (a reason cut off stays so). `name`: the
  // screenshot saved.
  const auto painted = [&](const std::string& element, const std::string& name) {
    const Json box = d->execute("const r = " + element + ".getBoundingClientRect(); const k = devicePixelRatio;"
                                "return [Math.round(r.left * k), Math.round(r.top * k), Math.round(r.width * k), Math.round(r.height * k)];");
    std::optional<Image> shot;
    std::string png;
    const auto red_in = [&](int top, int bottom) {
      std::size_t n = 0;
      for (int y = std::max(0, top); y < bottom && y < static_cast<int>(shot->height); ++y)
        for (int x = std::max(0, box[0].get<int>()); x < box[0].get<int>() + box[2].get<int>() && x < static_cast<int>(shot->width); ++x) {
          const unsigned char* px = &shot->rgba[(static_cast<std::size_t>(y) * shot->width + x) * 4];
          if (px[0] > px[1] + 60 && px[0] > px[2] + 60) ++n;
        }
      return n;
    };
    const int top = box[1].get<int>(), middle = top + box[3].get<int>() / 2, bottom = top + box[3].get<int>();
    const auto give_up = std::chrono::steady_clock::now() + WindowDriver::kPageWait;
    do {
      d->settle();
      png = d->screenshot_png();
      shot = decode_png(png);
      ASSERT_TRUE(shot.has_value()) << "the screenshot is no PNG the test reads";
    } while ((red_in(top, middle) <= 20 || red_in(middle, bottom) <= 20) && std::chrono::steady_clock::now() < give_up);
    fs::create_directories("screenshots");
    std::ofstream("screenshots/" + name + ".png", std::ios::binary) << png;
    EXPECT_GT(red_in(top, middle), 20u) << "no reason painted: screenshots/" << name << ".png";
    EXPECT_GT(red_in(middle, bottom), 20u) << "the reason's end is not painted: screenshots/" << name << ".png";
  };
  // Runs `body` in each theme at each width, the window as the user left it.
  const auto in_looks = [&](const std::function<void(const std::string& look, int width)>& body) {
    for (const std::string theme : {"light", "dark"}) {
      d->execute("document.documentElement.dataset.theme = arguments[0]; return null;", Json::array({theme}));
      for (const int width : {1320, 760}) {
        d->set_window_rect(Json{{"width", width}, {"height", 860}});
        ASSERT_TRUE(d->wait_for("return Math.abs(window.innerWidth - " + std::to_string(width) + ") < 40;"));
        body(theme + "-" + std::to_string(width), width);
      }
    }
  };
  in_looks([&](const std::string& look, int width) {
    // Inside the window and the menu, whole, and on top: every line of it
    // is what lies under its middle.
    EXPECT_EQ(d->execute("const e = " + in_menu + ", r = e.getBoundingClientRect();"
                         "const m = document.querySelector('.tk-pop').getBoundingClientRect();"
                         "const lines = document.createRange(); lines.selectNodeContents(e);"
                         "return r.left >= m.left && r.right <= m.right + 0.5 && r.top >= 0 && r.bottom <= innerHeight && "
                         "  e.scrollWidth <= e.clientWidth + 1 && [...lines.getClientRects()].every((l) => {"
                         "    const hit = document.elementFromPoint(l.left + l.width / 2, l.top + l.height / 2);"
                         "    return !!hit && e.contains(hit); });"),
              true)
        << "the reason in the menu is cut off, out of sight or covered at " << width << ": "
        << d->execute("const r = " + in_menu + ".getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom, innerWidth, innerHeight];");
    painted(in_menu, "signout-refused-menu-" + look);
  });

  // The menu closes as the user leaves it; the sidebar keeps the reason.
  const std::string warning = "document.querySelector('.tk-side .connection-warning.error')";
  ASSERT_TRUE(d->wait_for("document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));"
                          "return !document.querySelector('.tk-pop') && (" + warning + "?.textContent ?? '').startsWith(" + said + ");"))
      << d->execute("return document.querySelector('.tk-side').textContent;").dump();
  in_looks([&](const std::string& look, int width) {
    EXPECT_EQ(d->execute("const w = " + warning + ".getBoundingClientRect();"
                         "const side = document.querySelector('.tk-side').getBoundingClientRect();"
                         "return w.left >= side.left && w.right <= side.right + 0.5 && "
                         "  " + warning + ".scrollWidth <= " + warning + ".clientWidth + 1;"),
              true)
        << "the reason leaves the sidebar at " << width;
    painted(warning, "signout-refused-" + look);
  });
  EXPECT_TRUE(fs::exists(state / "account")) << "as the sidebar says: it stays";
}

TEST_F(SignInWindow, SaysBeforeThePasswordThatNoAppStoreConnectionIsSetUp) {
  auto d = launch({"ZEMBRA_IPATOOL_STORE=" + (home_ / "no-store").string(), "ZEMBRA_IPATOOL_UPSTREAM=",
                   "PATH=/usr/bin:/bin"});
  open_dialog(*d);
  ASSERT_TRUE(d->wait_for("const a = document.querySelector('.apple-auth-dialog [role=alert]');"
                          "return !!a && a.textContent.startsWith('Связь с App Store не настроена.');",
                          60s))
      << dialog_text(*d);
  EXPECT_NE(dialog_text(*d).find("Установите ipatool 2.4 или новее"), std::string::npos) << dialog_text(*d);
  // The name the program must have and the command that installs it show
  // whole, inside the dialog.
  EXPECT_NE(dialog_text(*d).find("файл программы должен называться ipatool"), std::string::npos) << dialog_text(*d);
  EXPECT_NE(dialog_text(*d).find("sudo install -m 0755 bin/ipatool-<версия>-linux-amd64 /usr/local/bin/ipatool"),
            std::string::npos)
      << dialog_text(*d);
  EXPECT_EQ(d->execute("return [...document.querySelectorAll('.apple-auth-dialog button')]"
                       "  .some((b) => b.textContent === 'Далее');"),
            false)
      << "no way on to the password";
  // The sidebar's preparation line waits for a size to download: no empty
  // progress bar under the account reads as loading.
  EXPECT_EQ(d->execute("return document.querySelector('.tk-prepare');"), nullptr) << "the sidebar shows a preparation line without a size";
  shoot(*d, "signin-not-set-up");
  ASSERT_EQ(d->execute("document.querySelector('.apple-auth-cancel').click(); return true;"), true);
  ASSERT_TRUE(d->wait_for("return !document.querySelector('.apple-auth-dialog');"));
  EXPECT_TRUE(save_screenshot(*d, "signin-not-set-up-sidebar"));
}

}  // namespace
}  // namespace tamrisk::test
