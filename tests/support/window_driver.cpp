#include "support/window_driver.hpp"

// Before X11, whose macros (Success, Status) clash with its names.
#include <httplib.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/folders.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace tamrisk::test {
namespace {

using Clock = std::chrono::steady_clock;

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    pid_t child;
    while (in >> child) out.push_back(child);
  }
  return out;
}

// The instance lock of the data folder that a program started with the
// environment `env` uses; empty when it has none.
fs::path instance_lock_in(const std::vector<std::string>& env) {
  const auto value = [&](const std::string& name) {
    for (const auto& e : env)
      if (e.rfind(name + "=", 0) == 0) return fs::path(e.substr(name.size() + 1));
    return fs::path();
  };
  fs::path data = value("XDG_DATA_HOME");
  if (!data.is_absolute()) {
    const fs::path home = value("HOME");
    if (!home.is_absolute()) return {};
    data = home / ".local" / "share";
  }
  return data / platform::kAppIdentifier / "instance.lock";
}

bool lock_free(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return true;  // never made
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);  // lets it go again at once
  return free;
}

// The process holding the lock on `file`, as /proc/locks lists it; 0 for none.
pid_t lock_holder(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 0;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 00:2e:5678 0 EOF"; a waiter's line has "->".
    std::istringstream fields(line);
    std::string number, type, mode, access, where;
    long pid = 0;
    if (!(fields >> number >> type) || type != "FLOCK" || !(fields >> mode >> access >> pid >> where)) continue;
    unsigned major_no = 0, minor_no = 0;
    unsigned long long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_no, &minor_no, &inode) == 3 && inode == st.st_ino &&
        major_no == major(st.st_dev) && minor_no == minor(st.st_dev))
      return static_cast<pid_t>(pid);
  }
  return 0;
}

std::string base64_decode(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned val = 0;
  int bits = -8;
  for (char c : in) {
    const auto pos = chars.find(c);
    if (pos == std::string::npos) continue;
    val = (val << 6) + static_cast<unsigned>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

}  // namespace

std::unique_ptr<WindowDriver> WindowDriver::start(const std::filesystem::path& executable,
                                                  const std::vector<std::string>& extra_env,
                                                  std::chrono::seconds timeout,
                                                  const std::filesystem::path& errors_to) {
  std::unique_ptr<WindowDriver> d(new WindowDriver());
  d->port_ = free_port();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // The program in a test bundle checks for updates and syncs its history;
  // keep both on the loopback interface (a closed port) unless a test gives
  // an endpoint.
  std::vector<std::string> extras = {"TAMRISK_TEST_UPDATE_ENDPOINT=https://127.0.0.1:9/update.json",
                                     "TAMRISK_TEST_SERVER_BASE_URL=https://127.0.0.1:9"};
  extras.insert(extras.end(), extra_env.begin(), extra_env.end());
  for (const auto& extra : extras) {
    const auto name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    env.push_back(extra);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string port_arg = "--port=" + std::to_string(d->port_);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (!errors_to.empty()) {
      const int fd = ::open(errors_to.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(127);
    }
    const char* argv[] = {"WebKitWebDriver", port_arg.c_str(), nullptr};
    ::execvpe("WebKitWebDriver", const_cast<char* const*>(argv), envp.data());
    ::_exit(127);
  }
  if (pid < 0) throw std::runtime_error("cannot start WebKitWebDriver");
  d->driver_pid_ = pid;

  const auto end = Clock::now() + timeout;
  while (true) {
    httplib::Client probe("127.0.0.1", d->port_);
    if (auto r = probe.Get("/status"); r && r->status == 200) break;
    if (Clock::now() > end) throw std::runtime_error("WebKitWebDriver did not answer");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Json options = {{"binary", executable.string()}, {"args", Json::array({"--automation"})}};
  Json caps = {{"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", options}}}}}};
  d->instance_lock_ = instance_lock_in(env);
  // Watched while the driver opens the session: which program it started,
  // whether that took its data folder's instance lock or found another
  // process holding it. A program that has ended never answers: the driver
  // is ended then, so the request fails at once.
  struct Watch {
    std::atomic<bool> done{false};
    std::atomic<pid_t> program{0};
    std::atomic<pid_t> other_holder{0};
    std::atomic<bool> held{false};
    std::atomic<bool> ended{false};
  } watch;
  std::thread watcher([&] {
    // Often: a program that ends at once is seen only while it runs.
    for (; !watch.done.load(); std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
      if (watch.program.load() == 0)
        for (auto child : children_of(d->driver_pid_)) watch.program = child;
      const pid_t program = watch.program.load();
      if (program == 0) continue;
      if (!process_exists(program)) {
        watch.ended = true;
        ::kill(-d->driver_pid_, SIGKILL);
        return;
      }
      if (d->instance_lock_.empty()) continue;
      const pid_t holder = lock_holder(d->instance_lock_);
      if (holder == program) watch.held = true;
      else if (holder > 0) watch.other_holder = holder;
    }
  });
  Json session;
  std::string failure;
  try {
    session = d->request("POST", "/session", caps);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  watch.done = true;
  watcher.join();
  if (!failure.empty()) {
    const pid_t program = watch.program.load(), other = watch.other_holder.load();
    std::string what;
    if (program == 0) {
      what = "the program never started: no process of it was seen";
    } else {
      what = "the program (process " + std::to_string(program) + ") " + (watch.ended ? "ended" : "still runs");
      if (watch.held)
        what += " after it took its data folder's instance lock";
      else if (other > 0)
        what += std::string(watch.ended ? " and handed over" : ", waiting") + " to process " + std::to_string(other) +
                ", which held its data folder's instance lock";
      else
        what += " before it took its data folder's instance lock";
    }
    throw std::runtime_error(failure + " (" + what + ")");
  }
  d->session_ = session["value"]["sessionId"].get<std::string>();
  // Asynchronous scripts of the tests wait for the page (an answer of the
  // program, a few frames): on a loaded machine that takes longer than the
  // 30 s WebDriver allows by default.
  d->request("POST", "/session/" + d->session_ + "/timeouts", Json{{"script", std::chrono::milliseconds(kScriptLimit).count()}});
  // The driver started the program as its child before it answered.
  const auto found = Clock::now() + timeout;
  while (d->app_pid_ <= 0) {
    for (auto child : children_of(d->driver_pid_)) d->app_pid_ = child;
    if (d->app_pid_ > 0) break;
    if (Clock::now() > found) throw std::runtime_error("WebKitWebDriver opened a session but no process of the program was found among its children");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return d;
}

WindowDriver::~WindowDriver() {
  if (!session_.empty()) {
    try {
      request("DELETE", "/session/" + session_);
    } catch (...) {
    }
  }
  if (driver_pid_ > 0) {
    ::kill(-driver_pid_, SIGKILL);
    ::waitpid(driver_pid_, nullptr, 0);
  }
  if (app_pid_ > 0) {
    if (app_running()) ::kill(app_pid_, SIGKILL);
    // Gone for good before the next start over the same data folder: the
    // instance lock goes with the program's last thread, which may end well
    // after the process shows as ended, and a start that finds it held waits
    // for it.
    const auto end = Clock::now() + kPageWait;
    wait_app_exit(kPageWait);
    const auto free = [&] { return instance_lock_.empty() || lock_free(instance_lock_); };
    while (!free() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!free())
      std::fprintf(stderr, "window driver: the instance lock %s is still held by process %d after the program %d ended\n",
                   instance_lock_.c_str(), static_cast<int>(lock_holder(instance_lock_)), static_cast<int>(app_pid_));
  }
}

Json WindowDriver::request(const std::string& method, const std::string& path, const Json& body) {
  httplib::Client client("127.0.0.1", port_);
  // A screenshot or a resize waits for the page to paint, and a script for its
  // end: on a loaded machine that can take minutes.
  client.set_read_timeout(kScriptLimit + std::chrono::seconds(30));
  httplib::Result r = method == "GET"      ? client.Get(path)
                      : method == "DELETE" ? client.Delete(path)
                                           : client.Post(path, body.dump(), "application/json");
  if (!r) throw std::runtime_error("WebDriver request failed: " + path);
  Json out = Json::parse(r->body, nullptr, false);
  if (r->status != 200) throw std::runtime_error("WebDriver " + path + ": " + r->body);
  return out;
}

Json WindowDriver::execute(const std::string& body, Json args) {
  return request("POST", "/session/" + session_ + "/execute/sync", Json{{"script", body}, {"args", args}})["value"];
}

Json WindowDriver::execute_async(const std::string& body, Json args) {
  return request("POST", "/session/" + session_ + "/execute/async", Json{{"script", body}, {"args", args}})["value"];
}

void WindowDriver::navigate(const std::string& url) {
  request("POST", "/session/" + session_ + "/url", Json{{"url", url}});
}

bool WindowDriver::wait_for(const std::string& body, std::chrono::milliseconds timeout, const Json& args) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    try {
      if (execute(body, args) == true) return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void WindowDriver::type_keys(const std::string& text) {
  Json keys = Json::array();
  // One key per code point; WebDriver names Enter U+E007.
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::string key = text[i] == '\n' ? std::string("\xEE\x80\x87") : text.substr(i, n);
    keys.push_back({{"type", "keyDown"}, {"value", key}});
    keys.push_back({{"type", "keyUp"}, {"value", key}});
    i += n;
  }
  request("POST", "/session/" + session_ + "/actions",
          Json{{"actions", Json::array({Json{{"type", "key"}, {"id", "keyboard"}, {"actions", keys}}})}});
}

namespace {
// One sequence of the mouse: a move to the point, then `then`.
Json mouse_actions(double x, double y, std::chrono::milliseconds duration, Json then) {
  Json steps = Json::array({Json{{"type", "pointerMove"}, {"duration", duration.count()}, {"origin", "viewport"},
                                 {"x", static_cast<long>(x)}, {"y", static_cast<long>(y)}}});
  for (auto& step : then) steps.push_back(std::move(step));
  return Json{{"actions", Json::array({Json{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}},
                                            {"actions", steps}}})}};
}
}  // namespace

void WindowDriver::move_mouse(double x, double y, std::chrono::milliseconds duration) {
  request("POST", "/session/" + session_ + "/actions", mouse_actions(x, y, duration, Json::array()));
}

void WindowDriver::click_mouse(double x, double y, std::chrono::milliseconds duration) {
  request("POST", "/session/" + session_ + "/actions",
          mouse_actions(x, y, duration, Json::array({Json{{"type", "pointerDown"}, {"button", 0}}, Json{{"type", "pointerUp"}, {"button", 0}}})));
}

void WindowDriver::settle(std::chrono::milliseconds limit) {
  // Rounds of short scripts, each of which asks and returns at once, so that
  // no script outlasts WebDriver's limit however long the page takes: a round
  // looks at the next frame whether a CSS transition runs (style changes made
  // just before start theirs by then), and marks two frames later, once that
  // state has been painted, what it saw.
  const auto end = Clock::now() + limit;
  std::string running;
  for (int round = ++settle_rounds_;; round = ++settle_rounds_) {
    execute(R"(
      const round = arguments[0];
      requestAnimationFrame(() => {
        const moving = document.getAnimations().filter((a) => a instanceof CSSTransition && a.playState === 'running')
          .map((a) => a.transitionProperty + ' of ' + (a.effect?.target?.className || a.effect?.target?.tagName || '?'));
        requestAnimationFrame(() => requestAnimationFrame(() => { window.__tamriskSettle = { round, moving }; }));
      });
      return null;)",
            Json::array({round}));
    Json seen;
    while (true) {
      seen = execute("return window.__tamriskSettle ?? null;");
      if (seen.is_object() && seen["round"] == round) break;
      if (Clock::now() > end) throw std::runtime_error("settle: the page painted no frame in " + std::to_string(limit.count() / 1000) + " s");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (seen["moving"].empty()) return;
    running = seen["moving"].dump();
    if (Clock::now() > end)
      throw std::runtime_error("settle: CSS transitions still ran after " + std::to_string(limit.count() / 1000) + " s: " + running);
  }
}

std::string WindowDriver::screenshot_png() {
  return base64_decode(request("GET", "/session/" + session_ + "/screenshot")["value"].get<std::string>());
}

Json WindowDriver::window_rect() { return request("GET", "/session/" + session_ + "/window/rect")["value"]; }

Json WindowDriver::set_window_rect(const Json& rect) {
  return request("POST", "/session/" + session_ + "/window/rect", rect)["value"];
}

pid_t WindowDriver::app_pid() const {
  if (app_pid_ <= 0) throw std::logic_error("the program's process is not known");
  return app_pid_;
}

bool WindowDriver::app_running() const {
  // A zombie counts as ended: it holds no lock and runs nothing.
  return process_exists(app_pid());
}

bool WindowDriver::wait_app_exit(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (app_running()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool save_screenshot(WindowDriver& d, const std::string& name) {
  d.settle();
  const std::string png = d.screenshot_png();
  if (!png_size(png)) return false;
  std::filesystem::create_directories("screenshots");
  std::ofstream("screenshots/" + name + ".png", std::ios::binary) << png;
  return true;
}

std::optional<std::pair<unsigned, unsigned>> png_size(const std::string& png) {
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned>(static_cast<unsigned char>(png[at])) << 24) |
           (static_cast<unsigned>(static_cast<unsigned char>(png[at + 1])) << 16) |
           (static_cast<unsigned>(static_cast<unsigned char>(png[at + 2])) << 8) |
           static_cast<unsigned>(static_cast<unsigned char>(png[at + 3]));
  };
  return std::make_pair(be32(16), be32(20));
}

std::optional<Image> decode_png(const std::string& png) {
  if (!png_size(png)) return std::nullopt;
  // Read by GTK's image loader (gdk-pixbuf, which the window links anyway).
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return std::nullopt;
  const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = read && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<Image> out;
  if (pixbuf != nullptr && gdk_pixbuf_get_bits_per_sample(pixbuf) == 8) {
    const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    out = Image{static_cast<unsigned>(width), static_cast<unsigned>(height),
                std::vector<unsigned char>(static_cast<std::size_t>(width) * height * 4)};
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        for (int c = 0; c < 4; ++c)
          out->rgba[(static_cast<std::size_t>(y) * width + x) * 4 + c] =
              c < channels ? pixels[static_cast<std::size_t>(y) * stride + x * channels + c] : 255;
  }
  g_object_unref(loader);
  return out;
}

std::size_t differing_pixels(const Image& a, const Image& b, const Area& area, int tolerance) {
  std::size_t differing = 0;
  for (int y = area.top; y < area.top + area.height; ++y)
    for (int x = area.left; x < area.left + area.width; ++x) {
      const auto inside = [&](const Image& i) {
        return x >= 0 && y >= 0 && static_cast<unsigned>(x) < i.width && static_cast<unsigned>(y) < i.height;
      };
      if (!inside(a) || !inside(b)) {
        ++differing;
        continue;
      }
      const std::size_t at = (static_cast<std::size_t>(y) * a.width + x) * 4, bt = (static_cast<std::size_t>(y) * b.width + x) * 4;
      for (int c = 0; c < 4; ++c)
        if (std::abs(int{a.rgba[at + c]} - int{b.rgba[bt + c]}) > tolerance) {
          ++differing;
          break;
        }
    }
  return differing;
}

namespace x11 {

#define DPY static_cast<::Display*>(display_)

namespace {
// Windows come and go while the test looks at them (the program closes its
// window as the test lists them): a request about a window that is gone fails
// with BadWindow, which Xlib's default handler turns into exit(1). Such a
// window simply does not count.
int ignore_vanished_windows(::Display*, XErrorEvent* e) {
  if (e->error_code == BadWindow || e->error_code == BadDrawable || e->error_code == BadMatch) return 0;
  std::fprintf(stderr, "X error %d on request %d\n", e->error_code, e->request_code);
  return 0;
}
}  // namespace

Screen::Screen() {
  XSetErrorHandler(ignore_vanished_windows);
  display_ = XOpenDisplay(nullptr);
  if (display_ != nullptr) {
    XSelectInput(DPY, DefaultRootWindow(DPY), SubstructureNotifyMask);
    XSync(DPY, False);  // selected before anything of the program exists
  }
}

Screen::~Screen() {
  if (display_ != nullptr) XCloseDisplay(DPY);
}

namespace {
std::string title_of(::Display* d, Window w) {
  char* name = nullptr;
  std::string out;
  if (XFetchName(d, w, &name) != 0 && name != nullptr) {
    out = name;
    XFree(name);
  }
  return out;
}
}  // namespace

std::vector<unsigned long> Screen::windows_titled(const std::string& title) {
  std::vector<unsigned long> out;
  Window root_ret, parent;
  Window* kids = nullptr;
  unsigned n = 0;
  if (XQueryTree(DPY, DefaultRootWindow(DPY), &root_ret, &parent, &kids, &n) == 0) return out;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(DPY, kids[i], &a) != 0 && a.map_state == IsViewable && title_of(DPY, kids[i]) == title)
      out.push_back(kids[i]);
  }
  if (kids != nullptr) XFree(kids);
  return out;
}

std::optional<Geometry> Screen::geometry(unsigned long window) {
  XWindowAttributes a;
  if (XGetWindowAttributes(DPY, window, &a) == 0) return std::nullopt;
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(DPY, window, DefaultRootWindow(DPY), 0, 0, &x, &y, &child);
  return Geometry{x, y, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height)};
}

std::optional<Geometry> Screen::wait_first_map(const std::string& title, std::chrono::milliseconds timeout) {
  const auto window = wait_next_map(title, timeout);
  if (!window) return std::nullopt;
  return geometry(*window);
}

std::optional<unsigned long> Screen::wait_next_map(const std::string& title, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    while (XPending(DPY) > 0) {
      XEvent e;
      XNextEvent(DPY, &e);
      if (e.type == MapNotify && !e.xmap.override_redirect && title_of(DPY, e.xmap.window) == title)
        return e.xmap.window;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

void Screen::move_resize(unsigned long window, int x, int y, unsigned width, unsigned height) {
  XMoveResizeWindow(DPY, window, x, y, width, height);
  XSync(DPY, False);
}

void Screen::request_close(unsigned long window) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(DPY, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(DPY, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(DPY, window, False, NoEventMask, &e);
  XSync(DPY, False);
}

#undef DPY

}  // namespace x11
}  // namespace tamrisk::test
