// What the rest of the program sees of the window shell: the running
// application with its managed states, events, windows and folders. The GTK
// implementation lives in shell/gtk; tools and tests use a headless one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/states.hpp"
#include "util/json.hpp"

namespace tamrisk::shell {

// A monitor's physical frame and scale factor.
struct Monitor {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Window events the hooks see; the shell reports others as `other`.
enum class WindowEvent { resized, moved, close_requested, destroyed, other };

// Run events of the application: ready once the loop runs and the windows of
// the context exist; exit_requested when the shell is about to exit (the last
// window closed, a restart, a termination signal); exit right before it does.
enum class RunEvent { ready, exit_requested, exit };

// A window of the application. Queries give nothing when they fail. Calls may
// come from any thread; the shell performs them on its main thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual bool show() = 0;  // visible, raised and focused
  virtual bool set_inner_size(double width, double height) = 0;         // logical points
  virtual bool set_outer_position(double x, double y) = 0;              // logical points
  virtual bool maximize() = 0;
  virtual std::optional<bool> is_minimized() = 0;
  virtual std::optional<bool> is_fullscreen() = 0;
  virtual std::optional<bool> is_maximized() = 0;
  virtual std::optional<PhysicalPosition> outer_position() = 0;
  virtual std::optional<PhysicalSize> inner_size() = 0;
  virtual std::optional<double> scale_factor() = 0;
  virtual std::optional<std::vector<Monitor>> available_monitors() = 0;
};

// One request of a custom URI scheme, and its answer.
struct SchemeRequest {
  std::string uri;
  std::string path;
  std::string method;
};
struct SchemeResponse {
  int status = 200;
  std::string mime;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
// Answers a scheme request exactly once, from any thread; the shell hands the
// answer to the web view on its main thread.
using SchemeResponder = std::function<void(SchemeResponse)>;

// The answer channel of one command call: exactly one answer, from any thread.
struct Reply {
  bool ok = true;
  Json value;
  static Reply success(Json v) { return {true, std::move(v)}; }
  static Reply failure(Json v) { return {false, std::move(v)}; }
};
using Responder = std::function<void(Reply)>;

class AppHandle;

// One call of a command by the front end.
struct InvokeRequest {
  std::string name;
  Json args = Json::object();
  Responder respond;
  // JSON pointers (within `args`) of the members the page gave more than
  // once; `args` holds the last value of each. Records that refuse repeated
  // keys look here.
  std::vector<std::string> repeated_keys = {};
};

// Takes a call over and answers it (true), or gives it back unanswered when no
// command bears its name (false); the shell then answers with its own text.
using InvokeHandler = std::function<bool(InvokeRequest&&)>;

// The shell's answer to a call whose name no command bears.
inline std::string unknown_command_text(std::string_view name) {
  return "Команда " + std::string(name) + " не найдена";
}

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  virtual States& states() = 0;

  // Emits an event to every window (or to the window `label`); any thread.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, const Json& payload) = 0;

  // The window with this label, or null.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;

  // The per-application data folder, or nothing when it cannot be determined.
  virtual std::optional<std::filesystem::path> app_data_dir() = 0;

  // Runs `fn` on the shell's main thread (at once when there is none).
  virtual void post_to_main(std::function<void()> fn) = 0;

  // Ends the application through its exit hooks and starts the executable at
  // `executable` (or the running one) in its place. Does not return, except
  // on the main thread while the application is already on its way out: it
  // then only ends, without starting anything.
  virtual void restart(std::optional<std::filesystem::path> executable = std::nullopt) = 0;
};

// A handler of an asynchronous custom URI scheme ("appicon"): called on the main
// thread, it answers later through the responder, from any thread.
using SchemeHandler = std::function<void(AppHandle& app, SchemeRequest request, SchemeResponder respond)>;
struct UriScheme {
  std::string name;
  SchemeHandler handler;
};

// The hooks an application hands to the shell, all called on the main thread:
// setup once the loop is ready and the windows of the context exist (hidden),
// every event of every window, and every run event.
using SetupHook = std::function<void(AppHandle& app)>;
using WindowEventHook = std::function<void(AppHandle& app, Window& window, WindowEvent event)>;
using RunEventHook = std::function<void(AppHandle& app, RunEvent event)>;

}  // namespace tamrisk::shell
