// The real program's window, driven through WebKitWebDriver under a private X
// display (see with-display): start-up geometry, minimum size, the page over the
// app scheme and its policy, the bridge, events, closing, one instance.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>

#include "platform/crypto.hpp"
#include "support/https_stand_in.hpp"
#include "support/release_tools.hpp"
#include "support/test_support.hpp"
#include "support/window_driver.hpp"

namespace tamrisk::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTitle = "Zembra";

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display: run under tests/window/with-display";
  }

  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> e = {"TAMRISK_TEST_UPDATE_ENDPOINT=https://127.0.0.1:9/update.json",
                                  "XDG_DATA_HOME=" + (home_ / "data").string(),
                                  "XDG_CACHE_HOME=" + (home_ / "cache").string(),
                                  "XDG_CONFIG_HOME=" + (home_ / "config").string()};
    // An extra entry replaces a default of the same name.
    for (const auto& x : extra) {
      const auto name = x.substr(0, x.find('=') + 1);
      std::erase_if(e, [&](const std::string& d) { return d.rfind(name, 0) == 0; });
      e.push_back(x);
    }
    return e;
  }

  std::unique_ptr<WindowDriver> launch(std::vector<std::string> extra = {}) {
    auto d = WindowDriver::start(TAMRISK_APP_PATH, env(std::move(extra)));
    // The document paints a frame of its own; the script's frame has the foot.
    EXPECT_TRUE(d->wait_for("return document.readyState === 'complete' && !!document.querySelector('.tk-side-foot');",
                            60s))
        << "the page did not render";
    return d;
  }

  fs::path state_file() const { return home_ / "data" / "app.tamrisk.desktop" / "WindowState.json"; }

  void save_screenshot(WindowDriver& d, const std::string& name) {
    d.settle();
    const std::string png = d.screenshot_png();
    const auto size = png_size(png);
    ASSERT_TRUE(size.has_value()) << "the screenshot is no PNG";
    EXPECT_GT(size->first, 700u);
    EXPECT_GT(size->second, 600u);
    fs::create_directories("screenshots");
    std::ofstream("screenshots/" + name + ".png", std::ios::binary) << png;
  }

  TempFolder home_;
};

TEST_F(WindowTest, OpensHiddenThenShowsAtConfiguredSizeWithoutSavedGeometry) {
  x11::Screen screen;
  ASSERT_TRUE(screen.ok());
  auto d = launch();
  const auto first = screen.wait_first_map(kTitle, 60s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->width, 1320u);
  EXPECT_EQ(first->height, 860u);
  EXPECT_EQ(screen.windows_titled(kTitle).size(), 1u);
}

TEST_F(WindowTest, FirstSeenAtTheSavedGeometry) {
  write_file(state_file(), R"({"x":120.0,"y":90.0,"width":1000.0,"height":700.0,"maximized":false})");
  x11::Screen screen;
  auto d = launch();
  const auto first = screen.wait_first_map(kTitle, 60s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->width, 1000u);
  EXPECT_EQ(first->height, 700u);
  EXPECT_EQ(first->x, 120);
  EXPECT_EQ(first->y, 90);
}

TEST_F(WindowTest, CannotShrinkBelowTheMinimum) {
  auto d = launch();
  d->set_window_rect(Json{{"width", 500}, {"height", 400}});
  const Json rect = d->window_rect();
  EXPECT_GE(rect["width"].get<int>(), 760);
  EXPECT_GE(rect["height"].get<int>(), 620);
}

TEST_F(WindowTest, PageComesFromTheAppSchemeUnderItsPolicy) {
  auto d = launch();
  EXPECT_EQ(d->execute("return location.href;"), "tamrisk://localhost/index.html");
  EXPECT_EQ(d->execute("return document.title;"), "Zembra — ваши приложения, новый iPhone");
  EXPECT_EQ(d->execute("return window.isSecureContext;"), true);
  EXPECT_EQ(d->execute("return document.documentElement.lang;"), "ru");
  // The page's own module script ran (it rendered the frame); an inline one may not.
  const Json blocked = d->execute_async(R"(
    const done = arguments[arguments.length - 1];
    let violation = null;
    document.addEventListener('securitypolicyviolation', (e) => { violation = e.violatedDirective; });
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true;';
    document.head.appendChild(s);
    setTimeout(() => done({ ran: window.__inlineRan === true, violation }), 200);
  )");
  EXPECT_EQ(blocked["ran"], false);
  EXPECT_EQ(blocked["violation"].get<std::string>().rfind("script-src", 0), 0u) << blocked.dump();
  // A stylesheet of the table loads; a path outside it finds nothing.
  const Json loads = d->execute_async(R"(
    const done = arguments[arguments.length - 1];
    const load = (tag, attrs) => new Promise((resolve) => {
      const el = document.createElement(tag);
      Object.assign(el, attrs);
      el.onload = () => resolve('loaded');
      el.onerror = () => resolve('error');
      document.head.appendChild(el);
    });
    const css = document.querySelector('link[rel=stylesheet]').getAttribute('href');
    Promise.all([load('link', { rel: 'stylesheet', href: css }),
                 load('script', { type: 'module', src: '/assets/none.js' })]).then(done);
  )");
  EXPECT_EQ(loads, (Json::array({"loaded", "error"})));
  // Connections go to the IPC scheme only, not even to the own origin.
  const Json fetched = d->execute_async(R"(
    const done = arguments[arguments.length - 1];
    let violation = null;
    document.addEventListener('securitypolicyviolation', (e) => { violation = e.violatedDirective; });
    fetch('/index.html').then(() => done({ fetched: true, violation }), () => done({ fetched: false, violation }));
  )");
  EXPECT_EQ(fetched["fetched"], false);
  EXPECT_EQ(fetched["violation"], "connect-src") << fetched.dump();
}

TEST_F(WindowTest, CommandsAnswerThroughTheBridge) {
  auto d = launch();
  EXPECT_EQ(d->execute("return window.__TAMRISK_DESKTOP__;"), true);
  const Json answers = d->execute_async(R"(
    const done = arguments[arguments.length - 1];
    const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e }));
    Promise.all([
      settle(window.__TAMRISK__.invoke('placeholder_scan_supported', {})),
      settle(window.__TAMRISK__.invoke('no_such_command_here', {})),
      settle(window.__TAMRISK__.invoke('app_update_busy', { busy: 'yes' })),
      settle(window.__TAMRISK__.invoke('test_log_write', { entries: [1, 'два', { x: null }] })),
    ]).then(done);
  )");
  ASSERT_EQ(answers.size(), 4u) << answers.dump();
  EXPECT_EQ(answers[0]["ok"], true);
  EXPECT_EQ(answers[0]["v"], true);
  EXPECT_EQ(answers[1]["ok"], false);
  EXPECT_EQ(answers[1]["e"], "Команда no_such_command_here не найдена");
  EXPECT_EQ(answers[2]["ok"], false);
  EXPECT_TRUE(answers[2]["e"].is_string()) << "a malformed argument fails with the shell's text";
  EXPECT_EQ(answers[3]["ok"], true);
  EXPECT_TRUE(answers[3]["v"].is_null());
}

TEST_F(WindowTest, MessagesThatDoNotComeThroughTheBridgeAreRefused) {
  auto d = launch();
  const Json answers = d->execute_async(R"(
    const done = arguments[arguments.length - 1];
    const channel = window.webkit.messageHandlers.tamrisk;
    const settle = (p) => p.then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e && e.message || e) }));
    Promise.all([
      settle(channel.postMessage(JSON.stringify({ kind: 'invoke', cmd: 'placeholder_scan_supported', args: {}, token: 'guess' }))),
      settle(channel.postMessage(JSON.stringify({ kind: 'invoke', cmd: 'placeholder_scan_supported', token: 5 }))),
      settle(channel.postMessage(42)),
      settle(channel.postMessage('not json')),
      settle(channel.postMessage('guess' + '['.repeat(2000000) + ']'.repeat(2000000))),
      settle(window.__TAMRISK__.invoke('placeholder_scan_supported', {})),
    ]).then(done);
  )");
  ASSERT_EQ(answers.size(), 6u) << answers.dump();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(answers[i]["ok"], false) << answers.dump();
  EXPECT_EQ(answers[5]["ok"], true) << "the bridge itself still answers: " << answers.dump();
}

TEST_F(WindowTest, EmittedEventsReachListenersUntilUnlistened) {
  auto d = launch();
  const Json seen = d->execute_async(R"(
    const done = arguments[arguments.length - 1];
    const b = window.__TAMRISK__;
    const got = [];
    b.listen('shell-test', (e) => got.push([e.event, e.payload])).then(async (id) => {
      await b.invoke('shell_test_emit', { event: 'shell-test', payload: { n: 1, text: 'привет' } });
      await b.invoke('shell_test_emit', { event: 'other-event', payload: 2 });
      await new Promise((r) => setTimeout(r, 150));
      await b.unlisten('shell-test', id);
      await b.invoke('shell_test_emit', { event: 'shell-test', payload: 3 });
      await new Promise((r) => setTimeout(r, 150));
      done(got);
    });
  )");
  // Compared without the order of the payload's keys, which WebKit's driver
  // does not keep the same in every release.
  EXPECT_EQ(nlohmann::json::parse(seen.dump()),
            nlohmann::json::parse(R"([["shell-test",{"n":1,"text":"привет"}]])"));

  // A page that reloads starts its listener ids afresh: an event the page
  // before it listened to must not reach the new page's handler of the same id.
  d->execute("window.__TAMRISK__.listen('shell-test', () => {}); window.__reloaded = false; location.reload(); return null;");
  ASSERT_TRUE(d->wait_for("return document.readyState === 'complete' && window.__reloaded === undefined;", 60s));
  const Json after = d->execute_async(R"(
    const done = arguments[arguments.length - 1];
    const b = window.__TAMRISK__;
    const got = [];
    (async () => {
      // Ids 1 and 2 again; the page before held 2 for 'shell-test'.
      for (let i = 0; i < 2; ++i) await b.listen('other-test', (e) => got.push(e.event));
      await b.invoke('shell_test_emit', { event: 'shell-test', payload: 1 });
      await b.invoke('shell_test_emit', { event: 'other-test', payload: 2 });
      await new Promise((r) => setTimeout(r, 150));
      done({ got });
    })();
  )");
  EXPECT_EQ(after["got"], Json::array({"other-test", "other-test"})) << after.dump();
}

TEST_F(WindowTest, ForeignNavigationIsRefused) {
  auto d = launch();
  for (const std::string url : {"https://example.invalid/", "file:///etc/hostname"}) {
    SCOPED_TRACE(url);
    // The navigation starts at its own task; a message through the bridge sent
    // after it reaches the window behind the navigation's question of policy,
    // and its answer comes back behind the decision: by then a page allowed to
    // leave has been asked to unload.
    d->execute(R"(
      window.__leaving = false;
      window.__decided = false;
      addEventListener('beforeunload', () => { window.__leaving = true; });
      location.href = arguments[0];
      setTimeout(() => requestAnimationFrame(() => setTimeout(() => {
        window.__TAMRISK__.invoke('placeholder_scan_supported', {}).finally(() => { window.__decided = true; });
      })));
      return null;)",
               Json::array({url}));
    EXPECT_TRUE(d->wait_for("return window.__decided === true;")) << d->execute("return location.href;").dump();
    EXPECT_EQ(d->execute("return [location.href, window.__leaving];"), Json::array({"tamrisk://localhost/index.html", false}));
  }
}

TEST_F(WindowTest, MovingOrResizingSavesTheGeometryAtOnceAndClosingEnds) {
  x11::Screen screen;
  auto d = launch();
  ASSERT_TRUE(screen.wait_first_map(kTitle, 60s).has_value());
  const auto windows = screen.windows_titled(kTitle);
  ASSERT_EQ(windows.size(), 1u);
  const auto saved = [&](const std::string& expected) {
    const bool ok = eventually([&] { return fs::exists(state_file()) && read_file(state_file()) == expected; }, 60s);
    if (!ok) ADD_FAILURE() << (fs::exists(state_file()) ? read_file(state_file()) : "no file") << ", wanted " << expected;
    return ok;
  };
  // Each step: moved and resized, moved only, resized only; no close between.
  screen.move_resize(windows[0], 150, 120, 1000, 700);
  ASSERT_TRUE(saved(R"({"x":150.0,"y":120.0,"width":1000.0,"height":700.0,"maximized":false})"));
  screen.move_resize(windows[0], 310, 205, 1000, 700);
  ASSERT_TRUE(saved(R"({"x":310.0,"y":205.0,"width":1000.0,"height":700.0,"maximized":false})"));
  screen.move_resize(windows[0], 310, 205, 1100, 780);
  ASSERT_TRUE(saved(R"({"x":310.0,"y":205.0,"width":1100.0,"height":780.0,"maximized":false})"));
  ASSERT_TRUE(d->wait_for("return window.innerWidth === 1100 && window.innerHeight === 780;", 60s));
  screen.request_close(windows[0]);
  ASSERT_TRUE(d->wait_app_exit(60s));
  EXPECT_EQ(read_file(state_file()), R"({"x":310.0,"y":205.0,"width":1100.0,"height":780.0,"maximized":false})");
}

TEST_F(WindowTest, LocalStorageOutlivesTheProcess) {
  {
    x11::Screen screen;
    auto d = launch();
    d->execute("localStorage.setItem('kept-through-exit', 'yes'); return null;");
    ASSERT_TRUE(screen.wait_first_map(kTitle, 60s).has_value());
    // Closed right after the change: the program keeps it all the same.
    screen.request_close(screen.windows_titled(kTitle).at(0));
    ASSERT_TRUE(d->wait_app_exit(60s));
  }
  auto d = launch();
  EXPECT_EQ(d->execute("return localStorage.getItem('kept-through-exit');"), "yes");
}

TEST_F(WindowTest, SecondStartRaisesTheFirstInsteadOfOpeningAnother) {
  x11::Screen screen;
  auto d = launch();
  ASSERT_TRUE(screen.wait_first_map(kTitle, 60s).has_value());
  auto second = run_program(TAMRISK_APP_PATH, {}, env(), "", 120);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  // The first program raised its window on its main loop before it let the
  // second go; an answer that a worker of the first gives comes back through
  // that loop after it.
  EXPECT_EQ(d->execute_async("const done = arguments[0]; window.__TAMRISK__.invoke('history_account_fp', {}).then(() => done(true), () => done(true));"), true);
  EXPECT_EQ(screen.windows_titled(kTitle).size(), 1u);
  EXPECT_EQ(d->execute("return 1 + 1;"), 2) << "the first window still answers";
}

// Runs its function when it goes out of scope, unless dropped first.
struct AtExit {
  std::function<void()> fn;
  ~AtExit() {
    if (fn) fn();
  }
};

// Whether process `pid` has `file` open.
bool has_open(pid_t pid, const fs::path& file) {
  std::error_code ec;
  const fs::path wanted = fs::canonical(file, ec);
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    if (fs::read_symlink(fd.path(), ec) == wanted) return true;
  return false;
}

// A start made while the first program is on its way out (its window closed,
// an App Store client that takes its grace to end) neither hands over to that
// window nor ends with it: it waits until the first is gone and opens its own.
TEST_F(WindowTest, AStartDuringTheWayOutOpensItsOwnWindowOnceTheFirstIsGone) {
  const Bundle bundle = make_bundle(home_ / "inst", TAMRISK_APP_PATH);
  const fs::path clients = home_ / "client.pids", asked = home_ / "client.asked";
  // Reads the account for as long as it is let, and notes that it was asked
  // to end; one that nobody ends goes by itself after ten minutes.
  write_script(bundle.tools_bin() / "ipatool",
               "#!/bin/sh\n"
               "case \" $* \" in *' prepare '*) echo '{\"ready\":true}'; exit 0;; *' auth info '*) ;; *) exit 1;; esac\n"
               "echo $$ >> '" + clients.string() + "'\n"
               "trap \"echo $$ > '" + asked.string() + "'\" TERM\n"
               "i=0; while [ $i -lt 600 ]; do sleep 1 & wait $!; i=$((i + 1)); done\n");
  x11::Screen screen;
  auto d = WindowDriver::start(bundle.executable, env());
  ASSERT_TRUE(d->wait_for("return document.readyState === 'complete' && !!window.__TAMRISK__;", 60s));
  const pid_t first = d->app_pid();
  const auto window = screen.wait_next_map(kTitle, 120s);
  ASSERT_TRUE(window.has_value());
  d->execute("window.__TAMRISK__.invoke('apple_account', {}); return null;");
  ASSERT_TRUE(eventually([&] { return fs::exists(clients) && !read_file(clients).empty(); }, WindowDriver::kPageWait))
      << "the App Store client did not start";
  ASSERT_FALSE(fs::exists(asked)) << "the client was ended before the window closed";
  screen.request_close(*window);
  // The way out has asked the client to end and gives it its grace; the first
  // program is held there until the second start has found it.
  ASSERT_TRUE(eventually([&] { return fs::exists(asked); }, WindowDriver::kPageWait)) << "the way out did not end the client";
  ASSERT_EQ(::kill(first, SIGSTOP), 0);
  AtExit resume{[first] { ::kill(first, SIGCONT); }};

  const fs::path errors = home_ / "second.err";
  std::vector<std::string> second_env = environment_with(env());
  std::vector<char*> envp, argv;
  for (auto& e : second_env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = bundle.executable.string();
  argv = {program.data(), nullptr};
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t second = -1;
  const int spawned = ::posix_spawn(&second, program.c_str(), &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  ASSERT_EQ(spawned, 0);
  AtExit reap{[second] {
    ::kill(second, SIGKILL);
    ::waitpid(second, nullptr, 0);
  }};
  // Holding the lock file open while the first holds the lock: it found the
  // first there.
  const fs::path lock = home_ / "data" / "app.tamrisk.desktop" / "instance.lock";
  ASSERT_TRUE(eventually([&] { return has_open(second, lock) || !process_exists(second); }, WindowDriver::kPageWait));
  ASSERT_TRUE(process_exists(second)) << "the second start ended while the first was on its way out: " << read_file(errors);
  ::kill(first, SIGCONT);
  resume.fn = nullptr;

  EXPECT_TRUE(d->wait_app_exit(120s)) << "the first program did not end";
  const auto next = screen.wait_next_map(kTitle, 120s);
  ASSERT_TRUE(next.has_value()) << "the second start opened no window: " << read_file(errors);
  EXPECT_TRUE(process_exists(second)) << read_file(errors);
  EXPECT_EQ(screen.windows_titled(kTitle).size(), 1u);
  screen.request_close(*next);
  int status = -1;
  ASSERT_TRUE(eventually([&] { return ::waitpid(second, &status, WNOHANG) == second; }, 120s)) << "the second program did not end";
  reap.fn = nullptr;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << read_file(errors);
}

TEST_F(WindowTest, ThemesFollowTheSystemAndThePage) {
  {
    auto d = launch();
    EXPECT_EQ(d->execute("return getComputedStyle(document.querySelector('.tk-app')).backgroundColor;"),
              "rgb(242, 245, 250)");
    save_screenshot(*d, "window-light");
  }
  {
    // A dark system theme reaches the frame before the page picks a theme.
    auto d = launch({"GTK_THEME=Adwaita:dark"});
    EXPECT_EQ(d->execute("return matchMedia('(prefers-color-scheme: dark)').matches;"), true);
    EXPECT_EQ(d->execute("return getComputedStyle(document.querySelector('.tk-app')).backgroundColor;"),
              "rgb(9, 13, 23)");
    save_screenshot(*d, "window-dark");
    // The page's explicit light theme wins over the system.
    d->execute("document.documentElement.dataset.theme = 'light'; return null;");
    EXPECT_EQ(d->execute("return getComputedStyle(document.querySelector('.tk-app')).backgroundColor;"),
              "rgb(242, 245, 250)");
  }
}

// Clicks the first element matching a CSS selector; false when there is none.
bool click(WindowDriver& d, const std::string& selector) {
  return d.execute("const e = document.querySelector(arguments[0]); if (!e) return false; e.click(); return true;",
                   Json::array({selector})) == true;
}

TEST_F(WindowTest, ThemeChosenInTheSidebarIsKeptAcrossARestart) {
  {
    x11::Screen screen;
    auto d = launch();
    ASSERT_TRUE(d->wait_for("return !!document.querySelector('.tk-side-foot');"));
    ASSERT_TRUE(click(*d, "[aria-label='Включить тёмную тему']"));
    EXPECT_TRUE(d->wait_for("return document.documentElement.dataset.theme === 'dark';"));
    ASSERT_TRUE(screen.wait_first_map(kTitle, 60s).has_value());
    screen.request_close(screen.windows_titled(kTitle).at(0));
    ASSERT_TRUE(d->wait_app_exit(60s));
  }
  auto d = launch();
  EXPECT_TRUE(d->wait_for("return document.documentElement.dataset.theme === 'dark';"));
  EXPECT_EQ(d->execute("return getComputedStyle(document.querySelector('.tk-app')).backgroundColor;"), "rgb(9, 13, 23)");
  EXPECT_EQ(d->execute("return localStorage.getItem('tamrisk-theme');"), "\"dark\"");
}

// Screenshots of the frame, the settings page and the sign-in dialog's first
// screen, light and dark, at the default width and at the narrow one.
TEST_F(WindowTest, FrameSettingsAndSignInScreenshots) {
  auto d = launch();
  ASSERT_TRUE(d->wait_for("return !!document.querySelector('.tk-side-foot');"));
  for (const std::string theme : {"light", "dark"}) {
    if (d->execute("return document.documentElement.dataset.theme;") != theme) {
      ASSERT_TRUE(click(*d, "[aria-label='Включить тёмную тему'], [aria-label='Включить светлую тему']"));
    }
    ASSERT_TRUE(d->wait_for("return document.documentElement.dataset.theme === '" + theme + "';"));
    for (const int width : {1320, 860, 760}) {
      d->set_window_rect(Json{{"width", width}, {"height", 860}});
      ASSERT_TRUE(d->wait_for("return Math.abs(window.innerWidth - " + std::to_string(width) + ") < 40;"));
      const std::string suffix = theme + "-" + std::to_string(width);
      const bool narrow = width <= 860;
      EXPECT_EQ(d->execute("return getComputedStyle(document.querySelector('.tk-app')).display;"),
                narrow ? "block" : "grid");

      ASSERT_TRUE(click(*d, ".tk-nav button"));
      save_screenshot(*d, "frame-" + suffix);

      ASSERT_TRUE(click(*d, "[aria-label='Настройки']"));
      ASSERT_TRUE(d->wait_for("return !!document.querySelector('.theme-options');"));
      save_screenshot(*d, "settings-" + suffix);

      // The plaque opens the dialog once the account has been read.
      ASSERT_TRUE(d->wait_for("const p = document.querySelector('.tk-plaque.empty');"
                              "return !!p && p.getAttribute('aria-disabled') !== 'true';"));
      ASSERT_TRUE(click(*d, ".tk-plaque.empty"));
      ASSERT_TRUE(d->wait_for("return !!document.getElementById('apple-auth-input');"));
      save_screenshot(*d, "signin-email-" + suffix);
      ASSERT_TRUE(click(*d, ".apple-auth-cancel"));
      ASSERT_TRUE(d->wait_for("return !document.querySelector('.apple-auth-dialog');"));
    }
  }
}

// A page that fails while it draws shows its message in its place; the rest
// of the window keeps working and the way back draws the page afresh.
TEST_F(WindowTest, APageThatFailsToDrawShowsItsMessageAndTheWayBack) {
  const fs::path errors = home_ / "stderr.txt";
  auto d = WindowDriver::start(TAMRISK_APP_PATH, env(), 60s, errors);
  ASSERT_TRUE(d->wait_for("return document.readyState === 'complete' && !!document.querySelector('.tk-side-foot');", 60s));
  // The history page reads the clock as it draws: a clock that fails makes it fail.
  ASSERT_TRUE(d->execute(R"(
    window.__clock = Date.prototype.getFullYear;
    Date.prototype.getFullYear = function () { throw new TypeError('the clock is broken'); };
    const b = [...document.querySelectorAll('.tk-nav button')].find((x) => x.textContent.includes('История'));
    b.click();
    return true;)") == true);
  const bool failed = d->wait_for("return document.querySelector('[role=alert]')?.textContent.includes('Страница не отобразилась') === true;");
  d->execute("if (window.__clock) Date.prototype.getFullYear = window.__clock; return null;");
  ASSERT_TRUE(failed) << d->execute("return document.body.innerText;").dump();
  // The program's standard error carries the failure, for whoever reads its diagnostics.
  EXPECT_TRUE(eventually([&] { return read_file(errors).find("Page history failed to draw: TypeError: the clock is broken") != std::string::npos; }, WindowDriver::kPageWait))
      << read_file(errors);
  EXPECT_TRUE(d->execute("return !!document.querySelector('.tk-nav') && !!document.querySelector('.tk-side-foot');") == true);
  for (const std::string theme : {"light", "dark"}) {
    d->execute("document.documentElement.dataset.theme = arguments[0]; return null;", Json::array({theme}));
    for (const int width : {1320, 860, 760}) {
      d->set_window_rect(Json{{"width", width}, {"height", 860}});
      ASSERT_TRUE(d->wait_for("return Math.abs(window.innerWidth - " + std::to_string(width) + ") < 40;"));
      EXPECT_TRUE(d->execute(R"(
        const b = [...document.querySelectorAll('[role=alert] button')].find((x) => x.textContent === 'Открыть страницу заново');
        if (!b) return false;
        const r = b.getBoundingClientRect();
        return r.left >= 0 && r.right <= innerWidth && r.width < 400;)") == true)
          << "the way back is missing, leaves the window or stretches at " << width;
      save_screenshot(*d, "page-failed-" + theme + "-" + std::to_string(width));
    }
  }
  ASSERT_TRUE(click(*d, "[role=alert] button"));
  EXPECT_TRUE(d->wait_for("return !document.querySelector('[role=alert]') && !!document.querySelector('.tk-histpage');"))
      << d->execute("return document.body.innerText;").dump();
}

// A personal session that an earlier run left behind and that cannot be ended
// now (its mark cannot be removed): the clean-up screen blocks the window,
// says what to do without the native error text, and its button keeps its
// own width.
TEST_F(WindowTest, TheStartUpCleanUpScreenShowsNoNativeText) {
  write_file(home_ / "data" / "app.tamrisk.desktop" / "personal-session.pending" / "x", "");
  auto d = WindowDriver::start(TAMRISK_APP_PATH, env());
  ASSERT_TRUE(d->wait_for("return document.querySelector('h1')?.textContent === 'Нужно завершить очистку';", 60s))
      << d->execute("return document.body.innerText;").dump();
  EXPECT_EQ(d->execute("return [...document.querySelectorAll('main p')].map((p) => p.textContent).join(' | ');"),
            "Не удалось удалить временные данные прошлого переноса.Проверьте доступ к защищённому хранилищу и временным файлам, затем повторите.");
  for (const std::string theme : {"light", "dark"}) {
    d->execute("document.documentElement.dataset.theme = arguments[0]; return null;", Json::array({theme}));
    for (const int width : {1320, 860, 760}) {
      d->set_window_rect(Json{{"width", width}, {"height", 860}});
      ASSERT_TRUE(d->wait_for("return Math.abs(window.innerWidth - " + std::to_string(width) + ") < 40;"));
      EXPECT_EQ(d->execute(R"(
        const b = [...document.querySelectorAll('button')].find((x) => x.textContent === 'Повторить очистку');
        return !!b && b.getBoundingClientRect().width < 300;)"), true)
          << "«Повторить очистку» is missing or stretches across the window at " << width;
      save_screenshot(*d, "cleanup-failed-" + theme + "-" + std::to_string(width));
    }
  }
}

// A release on the loopback update endpoint whose signature does not hold:
// the banner offers the downloaded version, and installing it fails before
// anything is replaced, which the banner reports.
TEST_F(WindowTest, UpdateBannerFromTheUpdateEndpoint) {
  const auto key = MinisignKey::make(home_ / "key");
  HttpsStandIn stand_in;
  const std::string package(4096, 'z');
  stand_in.server().Get("/downloads/update-linux-x86_64.json", [&](const httplib::Request&, httplib::Response& res) {
    const Json manifest{{"version", "0.14.44"},
                        {"notes", "Исправления"},
                        {"pub_date", "2025-05-01T10:00:00Z"},
                        {"platforms",
                         {{"linux-x86_64",
                           {{"url", stand_in.url("/Zembra.app.tar.gz")},
                            {"signature", platform::base64_encode("no signature here")}}}}}};
    res.set_content(manifest.dump(), "application/json");
  });
  stand_in.server().Get("/Zembra.app.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(package, "application/gzip");
  });
  stand_in.start();

  auto d = launch({"TAMRISK_TEST_UPDATE_ENDPOINT=https://127.0.0.1:" + std::to_string(stand_in.port()) +
                       "/downloads/update-{{target}}.json",
                   "TAMRISK_TEST_UPDATE_PUBKEY=" + key.pubkey_setting(),
                   "TAMRISK_TEST_UPDATE_CA_FILE=" + TestCertificates::shared().ca_cert.string()});
  ASSERT_TRUE(d->wait_for("const u = document.querySelector('.tk-update');"
                          "return !!u && u.textContent.includes('Версия 0.14.44 готова');",
                          60s))
      << d->execute("return document.querySelector('.tk-side').textContent;").dump();
  EXPECT_EQ(d->execute("return document.querySelector('.tk-update small').textContent;"), "Установится при закрытии");
  save_screenshot(*d, "update-banner-ready");

  ASSERT_TRUE(click(*d, ".tk-update .tk-update-main"));
  ASSERT_TRUE(d->wait_for("const u = document.querySelector('.tk-update.failed');"
                          "return !!u && u.textContent.includes('Не удалось установить. Повторите позже.');"));
  EXPECT_EQ(d->execute("return document.querySelector('.tk-update .tk-update-main').textContent;"), "Повторить");
  EXPECT_TRUE(fs::exists(TAMRISK_APP_PATH)) << "nothing was replaced";
  save_screenshot(*d, "update-banner-install-failed");
}

// Signed in to the bundled App Store client's local store: the plaque shows
// the account, its menu signs out after a confirmation, and the plaque then
// asks to sign in again. With a saved package of the account the confirmation
// offers to delete it (checked, as downloads are not kept).
class SignOut : public WindowTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SignOut, FromTheAccountMenu) {
  const bool with_package = GetParam();
  const std::string email = "anna.petrova@example.com";
  write_file(home_ / "data" / "zembra-ipatool" / "store" / "store.json",
             R"({"accounts":[{"email":")" + email + R"(","password":"pw","dsid":"123456","name":"Anna"}],"apps":[]})");
  const fs::path sap = home_ / "cache" / "zembra-ipatool" / "sap";
  fs::create_directories(sap);
  fs::permissions(sap.parent_path(), fs::perms::owner_all);
  fs::permissions(sap, fs::perms::owner_all);
  write_file(sap / "account.json", R"({"email":")" + email + R"("})");
  const fs::path saved = home_ / "data" / "app.tamrisk.desktop" / "Downloads" / "0b9c4a52-2f7e-4f53-9a8e-1d2c3b4a5f60";
  if (with_package) {
    write_file(saved / "123.ipa", std::string(2048, 'p'));
    write_file(saved / "123.json", Json{{"appStoreId", "123"}, {"bundleId", "com.example.notes"}, {"name", "Notes"},
                                        {"version", "1.0"}, {"verified", true}, {"bytes", 2048},
                                        {"accountEmail", email}}.dump());
  }

  auto d = launch();
  ASSERT_TRUE(d->wait_for("const p = document.querySelector('.tk-plaque:not(.empty)');"
                          "return !!p && p.textContent.includes('" + email + "');",
                          60s))
      << d->execute("return document.querySelector('.tk-side').textContent;").dump();
  const std::string suffix = with_package ? "-with-files" : "";
  if (!with_package) save_screenshot(*d, "account-plaque");
  ASSERT_TRUE(click(*d, ".tk-plaque"));
  ASSERT_TRUE(d->wait_for("return !!document.querySelector('.tk-pop .tk-exit');"));
  if (!with_package) save_screenshot(*d, "account-menu");
  ASSERT_TRUE(click(*d, ".tk-pop .tk-exit"));
  ASSERT_TRUE(d->wait_for("return !!document.querySelector('.tk-confirm .tk-mbtn.danger');"));
  if (with_package) {
    ASSERT_TRUE(d->wait_for("const b = document.querySelector('.tk-confirm input[type=checkbox]');"
                            "return !!b && b.checked;"));
    EXPECT_EQ(d->execute("return document.querySelector('.tk-confirm-files small').textContent;"), "1 приложение · 1 МБ");
  } else {
    EXPECT_EQ(d->execute("return document.querySelector('.tk-confirm input[type=checkbox]');"), nullptr);
  }
  save_screenshot(*d, "account-signout-confirm" + suffix);
  ASSERT_TRUE(click(*d, ".tk-confirm .tk-mbtn.danger"));
  ASSERT_TRUE(d->wait_for("return !!document.querySelector('.tk-plaque.empty');"));
  const std::string toast = with_package ? "Вышли из аккаунта, файлы удалены" : "Вышли из аккаунта";
  EXPECT_TRUE(d->wait_for("const t = document.querySelector('.tk-toast');"
                          "return !!t && t.textContent === '" + toast + "';"));
  EXPECT_FALSE(fs::exists(sap / "account.json")) << "the client's sign-in is revoked";
  if (with_package) {
    EXPECT_FALSE(fs::exists(saved / "123.ipa")) << "the account's package is deleted";
  }
}

INSTANTIATE_TEST_SUITE_P(Window, SignOut, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "DeletingFiles" : "KeepingFiles"; });

}  // namespace
}  // namespace tamrisk::test
