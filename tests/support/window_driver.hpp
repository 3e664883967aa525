// Driving the real window in tests: WebKitWebDriver starts the program (a
// build made with TAMRISK_TEST_BUILD admits it) and speaks W3C WebDriver to its
// page; small X11 helpers look at, move and close the window as a window
// manager would. Run such tests under tests/window/with-display, which gives
// them a private X display and D-Bus session.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace tamrisk::test {

class WindowDriver {
 public:
  // Starts WebKitWebDriver and a session that launches `executable` with
  // "--automation". `extra_env` ("NAME=value") is added to the environment the
  // driver and the program get. With `errors_to`, the standard error of the
  // driver and of the program it starts goes into that file.
  static std::unique_ptr<WindowDriver> start(const std::filesystem::path& executable,
                                             const std::vector<std::string>& extra_env,
                                             std::chrono::seconds timeout = std::chrono::seconds(120),
                                             const std::filesystem::path& errors_to = {});
  ~WindowDriver();
  WindowDriver(const WindowDriver&) = delete;
  WindowDriver& operator=(const WindowDriver&) = delete;

  // Runs a function body in the page ("return ...;"); the result as JSON.
  Json execute(const std::string& body, Json args = Json::array());
  // Runs a function body whose last argument is the callback that ends it.
  Json execute_async(const std::string& body, Json args = Json::array());
  // Loads `url` in the page, as the user would by going there.
  void navigate(const std::string& url);
  // Waits until `body` returns true (polling), or the time runs out. The
  // default limit is sized for a machine loaded far past its processors.
  bool wait_for(const std::string& body, std::chrono::milliseconds timeout = kPageWait,
                const Json& args = Json::array());
  // Types `text` as key presses into whatever has the focus, as a person does
  // (a line feed is the Enter key).
  void type_keys(const std::string& text);
  // Moves the mouse to a point of the page area (CSS pixels from its top
  // left), over `duration` as a hand does (the pointer passes what lies
  // between), and rests there.
  void move_mouse(double x, double y, std::chrono::milliseconds duration = std::chrono::milliseconds(0));
  // Moves the mouse there the same way, then presses and releases the left button.
  void click_mouse(double x, double y, std::chrono::milliseconds duration = std::chrono::milliseconds(0));
  // Waits until no CSS transition runs (a theme's colours fade over a short
  // one) and the state since has been painted; throws when that does not
  // come within `limit`.
  void settle(std::chrono::milliseconds limit = std::chrono::minutes(3));
  // The page area as PNG bytes.
  std::string screenshot_png();
  Json window_rect();
  Json set_window_rect(const Json& rect);

  // The program's process id (a child of the driver; a session always has one).
  pid_t app_pid() const;
  // Whether the program runs (a zombie has ended).
  bool app_running() const;
  // Waits for the program to end.
  bool wait_app_exit(std::chrono::milliseconds timeout);

  // How long a state the page reaches at once on an idle machine may take
  // on one loaded far past its processors; waits end as soon as it is there.
  static constexpr std::chrono::seconds kPageWait{60};
  // How long an asynchronous script may run.
  static constexpr std::chrono::seconds kScriptLimit{300};

 private:
  WindowDriver() = default;
  Json request(const std::string& method, const std::string& path, const Json& body = nullptr);

  pid_t driver_pid_ = -1;
  pid_t app_pid_ = -1;
  std::filesystem::path instance_lock_;  // in the program's data folder
  int port_ = 0;
  std::string session_;
  int settle_rounds_ = 0;
};

// Finders for page scripts (put before a script's body): all(selector),
// named(selector, text) by accessible name or text, press(selector, text)
// clicks an enabled one, type(input, value) as React hears typing.
inline constexpr const char* kPageFinders = R"(
  const all = (sel) => [...document.querySelectorAll(sel)];
  const named = (sel, text) => all(sel).find((e) => (e.getAttribute('aria-label') || e.textContent).trim().includes(text));
  const press = (sel, text) => { const e = named(sel, text); if (!e || e.disabled) return false; e.click(); return true; };
  const type = (el, v) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, v);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  };
)";

// Reads width and height from a PNG header; nothing when it is no PNG.
std::optional<std::pair<unsigned, unsigned>> png_size(const std::string& png);

// The pixels of a screenshot, 4 bytes (red, green, blue, alpha) a pixel, row by row.
struct Image {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<unsigned char> rgba;
};

// Decodes the PNG that the driver gives; nothing for what is no 8-bit PNG.
std::optional<Image> decode_png(const std::string& png);

// A rectangle of the page area in pixels.
struct Area {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

// The pixels of `area` that differ between `a` and `b` by more than
// `tolerance` in some channel (an area beyond either image counts whole).
std::size_t differing_pixels(const Image& a, const Image& b, const Area& area, int tolerance = 8);

// After two animation frames, saves the page as screenshots/<name>.png below
// the working folder; false when the driver gave no PNG.
bool save_screenshot(WindowDriver& d, const std::string& name);

namespace x11 {

struct Geometry {
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
};

// A connection to $DISPLAY that sees the top-level windows come and go.
class Screen {
 public:
  Screen();
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;
  bool ok() const { return display_ != nullptr; }

  // The visible top-level windows titled `title` (with their process ids).
  std::vector<unsigned long> windows_titled(const std::string& title);
  // Geometry of a top-level window in root coordinates.
  std::optional<Geometry> geometry(unsigned long window);
  // Waits for the first window titled `title` to be mapped, and gives its
  // geometry at that moment.
  std::optional<Geometry> wait_first_map(const std::string& title, std::chrono::milliseconds timeout);
  // The next top-level window of this title to be mapped, in the order the
  // server mapped them (from the connection's start on): a window that a
  // restarted program maps is told from the one it had before.
  std::optional<unsigned long> wait_next_map(const std::string& title, std::chrono::milliseconds timeout);
  void move_resize(unsigned long window, int x, int y, unsigned width, unsigned height);
  // Asks the window to close, as a window manager's close button does.
  void request_close(unsigned long window);

 private:
  void* display_ = nullptr;
};

}  // namespace x11

}  // namespace tamrisk::test
