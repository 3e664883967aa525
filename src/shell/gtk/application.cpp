#include "shell/gtk/application.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/assembly.hpp"
#include "app/dispatcher.hpp"
#include "app/entry.hpp"
#include "app/hooks.hpp"
#include "build_settings.hpp"
#include "platform/crypto.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "shell/app_handle.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "shell/gtk/bridge_script.hpp"
#include "shell/single_instance.hpp"

namespace tamrisk::shell::gtk {
namespace {

constexpr const char* kScheme = "tamrisk";
constexpr std::string_view kOrigin = "tamrisk://localhost";
constexpr const char* kChannel = "tamrisk";
// A worker waits this long for the main thread to run a window request; past
// it (the loop is gone at exit) the request counts as failed.
constexpr auto kMainCallWait = std::chrono::seconds(5);
constexpr auto kStorageFlushWait = std::chrono::milliseconds(1500);

std::thread::id g_main_thread;

bool on_main_thread() { return std::this_thread::get_id() == g_main_thread; }

std::string random_token() {
  unsigned char bytes[16];
  FILE* f = std::fopen("/dev/urandom", "rb");
  const bool ok = f != nullptr && std::fread(bytes, 1, sizeof bytes, f) == sizeof bytes;
  if (f != nullptr) std::fclose(f);
  if (!ok) throw std::runtime_error("no random bytes for the bridge");
  return platform::hex_lower(bytes, sizeof bytes);
}

// Posts `fn` to the GTK main loop; safe from any thread.
void post(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Runs `fn` on the main thread and gives its result; `fallback` when the main
// thread does not get to it in time.
template <class R, class F>
R call_on_main(F&& fn, R fallback) {
  if (on_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<R>>();
  auto future = promise->get_future();
  post([promise, fn = std::forward<F>(fn)]() mutable { promise->set_value(fn()); });
  if (future.wait_for(kMainCallWait) != std::future_status::ready) return fallback;
  return future.get();
}

bool is_app_uri(std::string_view uri) {
  return uri.size() > kOrigin.size() && uri.substr(0, kOrigin.size()) == kOrigin && uri[kOrigin.size()] == '/';
}

std::string_view scheme_of(std::string_view uri) {
  const auto colon = uri.find(':');
  return colon == std::string_view::npos ? std::string_view() : uri.substr(0, colon);
}

// Opens a web or mail link in the user's own programs; never in the window.
void open_externally(const std::string& uri) {
  const auto scheme = scheme_of(uri);
  if (scheme != "http" && scheme != "https" && scheme != "mailto") return;
  platform::SpawnSpec spec;
  spec.program = "/usr/bin/xdg-open";
  spec.args = {uri};
  spec.pipe_stdout = false;
  spec.pipe_stderr = false;
  spec.new_session = true;
  auto child = platform::Child::spawn(spec);
  if (!child) return;
  platform::Runtime::get().spawn([c = std::move(child).value()]() mutable {
    // xdg-open hands over and ends; one that hangs is killed with its run.
    (void)c.wait_until(platform::Clock::now() + std::chrono::seconds(60));
  });
}

class GtkApplication;

// One window with its web view. Every GTK call happens on the main thread;
// the Window interface marshals calls from other threads there.
class WebWindow final : public Window {
 public:
  WebWindow(GtkApplication& app, const WindowConfig& config) : app_(app), config_(config) {}

  std::string label() const override { return config_.label; }

  bool show() override {
    return call_on_main<bool>(
        [this] {
          if (widget_ == nullptr) return false;
          gtk_widget_show(widget_);
          gtk_window_present(GTK_WINDOW(widget_));
          return true;
        },
        false);
  }

  bool set_inner_size(double width, double height) override {
    if (!std::isfinite(width) || !std::isfinite(height) || width < 1 || height < 1) return false;
    return call_on_main<bool>(
        [=, this] {
          if (widget_ == nullptr) return false;
          gtk_window_resize(GTK_WINDOW(widget_), static_cast<int>(std::lround(width)),
                            static_cast<int>(std::lround(height)));
          return true;
        },
        false);
  }

  bool set_outer_position(double x, double y) override {
    if (!std::isfinite(x) || !std::isfinite(y)) return false;
    return call_on_main<bool>(
        [=, this] {
          if (widget_ == nullptr) return false;
          gtk_window_move(GTK_WINDOW(widget_), static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
          return true;
        },
        false);
  }

  bool maximize() override {
    return call_on_main<bool>(
        [this] {
          if (widget_ == nullptr) return false;
          gtk_window_maximize(GTK_WINDOW(widget_));
          return true;
        },
        false);
  }

  std::optional<bool> is_minimized() override { return has_state(GDK_WINDOW_STATE_ICONIFIED); }
  std::optional<bool> is_fullscreen() override { return has_state(GDK_WINDOW_STATE_FULLSCREEN); }
  std::optional<bool> is_maximized() override {
    return call_on_main<std::optional<bool>>(
        [this]() -> std::optional<bool> {
          if (widget_ == nullptr) return std::nullopt;
          return gtk_window_is_maximized(GTK_WINDOW(widget_)) != FALSE;
        },
        std::nullopt);
  }

  std::optional<PhysicalPosition> outer_position() override {
    return call_on_main<std::optional<PhysicalPosition>>(
        [this]() -> std::optional<PhysicalPosition> {
          if (widget_ == nullptr) return std::nullopt;
          int x = 0, y = 0;
          gtk_window_get_position(GTK_WINDOW(widget_), &x, &y);
          const int scale = gtk_widget_get_scale_factor(widget_);
          return PhysicalPosition{x * scale, y * scale};
        },
        std::nullopt);
  }

  std::optional<PhysicalSize> inner_size() override {
    return call_on_main<std::optional<PhysicalSize>>(
        [this]() -> std::optional<PhysicalSize> {
          if (widget_ == nullptr) return std::nullopt;
          int w = 0, h = 0;
          gtk_window_get_size(GTK_WINDOW(widget_), &w, &h);
          const int scale = gtk_widget_get_scale_factor(widget_);
          if (w < 0 || h < 0) return std::nullopt;
          return PhysicalSize{static_cast<std::uint32_t>(w * scale), static_cast<std::uint32_t>(h * scale)};
        },
        std::nullopt);
  }

  std::optional<double> scale_factor() override {
    return call_on_main<std::optional<double>>(
        [this]() -> std::optional<double> {
          if (widget_ == nullptr) return std::nullopt;
          return static_cast<double>(gtk_widget_get_scale_factor(widget_));
        },
        std::nullopt);
  }

  std::optional<std::vector<Monitor>> available_monitors() override {
    return call_on_main<std::optional<std::vector<Monitor>>>(
        [this]() -> std::optional<std::vector<Monitor>> {
          GdkDisplay* display = widget_ != nullptr ? gtk_widget_get_display(widget_) : gdk_display_get_default();
          if (display == nullptr) return std::nullopt;
          std::vector<Monitor> out;
          const int n = gdk_display_get_n_monitors(display);
          for (int i = 0; i < n; ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            if (m == nullptr) continue;
            GdkRectangle r;
            gdk_monitor_get_geometry(m, &r);
            const int scale = gdk_monitor_get_scale_factor(m);
            out.push_back(Monitor{r.x * scale, r.y * scale, static_cast<std::uint32_t>(std::max(r.width, 0) * scale),
                                  static_cast<std::uint32_t>(std::max(r.height, 0) * scale),
                                  static_cast<double>(scale)});
          }
          return out;
        },
        std::nullopt);
  }

  // Main thread only, from here on.
  void create(WebKitWebContext* context, bool automation);
  void deliver(const std::string& event, const Json& payload);
  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return widget_; }

 private:
  std::optional<bool> has_state(GdkWindowState flag) {
    return call_on_main<std::optional<bool>>(
        [this, flag]() -> std::optional<bool> {
          if (widget_ == nullptr) return std::nullopt;
          GdkWindow* w = gtk_widget_get_window(widget_);
          if (w == nullptr) return false;  // never shown: neither minimized nor full screen
          return (gdk_window_get_state(w) & flag) != 0;
        },
        std::nullopt);
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
    // A crashed page would leave an empty window: load it afresh.
    webkit_web_view_reload(view);
  }

  void handle_message(const std::string& text, WebKitScriptMessageReply* reply, JSCContext* js);

  GtkApplication& app_;
  WindowConfig config_;
  GtkWidget* widget_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string token_;
  std::map<std::string, std::set<std::int64_t>, std::less<>> listeners_;
  std::optional<GdkRectangle> last_frame_;
};

class GtkApplication final : public AppHandle {
 public:
  GtkApplication() : dispatcher_(*this) {}

  States& states() override { return states_; }

  void emit(std::string_view event, const Json& payload) override { emit_impl(std::nullopt, event, payload); }
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    emit_impl(std::string(label), event, payload);
  }

  std::shared_ptr<Window> window(std::string_view label) override {
    std::lock_guard lock(windows_mu_);
    for (auto& w : windows_)
      if (w->label() == label) return w;
    return nullptr;
  }

  std::optional<std::filesystem::path> app_data_dir() override { return platform::app_data_dir(); }

  void post_to_main(std::function<void()> fn) override { post(std::move(fn)); }

  void restart(std::optional<std::filesystem::path> executable) override {
    auto exe = executable ? executable : platform::current_executable();
    if (on_main_thread()) {
      finish(0, exe ? exe : std::optional<std::filesystem::path>(std::filesystem::path()));
    }
    post([this, exe] { finish(0, exe ? exe : std::optional<std::filesystem::path>(std::filesystem::path())); });
    // Like the shell's restart, this never returns to its caller.
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  }

  app::Dispatcher& dispatcher() { return dispatcher_; }
  const Context& context() const { return context_; }

  [[noreturn]] void run(Context context, std::optional<SingleInstance>& instance);

  // Main thread: the window `w` is gone.
  void window_destroyed(WebWindow* w) {
    std::shared_ptr<WebWindow> keep;
    bool none_left = false;
    {
      std::lock_guard lock(windows_mu_);
      for (auto it = windows_.begin(); it != windows_.end(); ++it) {
        if (it->get() == w) {
          keep = *it;
          windows_.erase(it);
          break;
        }
      }
      none_left = windows_.empty();
    }
    if (keep) hooks::on_window_event(*this, *keep, WindowEvent::destroyed);
    if (none_left && !tearing_down_) finish(0, std::nullopt);
  }

  void window_event(WebWindow& w, WindowEvent e) { hooks::on_window_event(*this, w, e); }

  // Main thread: the exit hooks, then the end of the process (or the restart).
  [[noreturn]] void finish(int code, std::optional<std::filesystem::path> restart_with);

 private:
  void emit_impl(std::optional<std::string> label, std::string_view event, const Json& payload) {
    post([this, label = std::move(label), event = std::string(event), payload] {
      std::vector<std::shared_ptr<WebWindow>> targets;
      {
        std::lock_guard lock(windows_mu_);
        for (auto& w : windows_)
          if (!label || w->label() == *label) targets.push_back(w);
      }
      for (auto& w : targets) w->deliver(event, payload);
    });
  }

  void create_web_context(bool automation);
  void close_web_views();
  void register_schemes();

  States states_;
  app::Dispatcher dispatcher_;
  Context context_;
  std::string policy_;
  WebKitWebContext* web_context_ = nullptr;
  std::mutex windows_mu_;
  std::vector<std::shared_ptr<WebWindow>> windows_;
  std::vector<UriScheme> schemes_;
  bool automation_ = false;
  bool finishing_ = false;
  bool tearing_down_ = false;

  friend class WebWindow;
};

// --- the window ---

void WebWindow::create(WebKitWebContext* context, bool automation) {
  token_ = random_token();
  std::string script = kBridgeScript;
  script.replace(script.find("%TOKEN%"), 7, token_);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kChannel, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::tamrisk", G_CALLBACK(on_message), this);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", build::kTestBuild ? TRUE : FALSE,  //
      "javascript-can-open-windows-automatically", FALSE,           //
      "enable-back-forward-navigation-gestures", FALSE,             //
      "enable-html5-local-storage", TRUE,                           //
      nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                       "settings", settings, "is-controlled-by-automation", automation ? TRUE : FALSE,
                                       nullptr));
  g_object_unref(settings);
  g_object_unref(content);

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  widget_ = GTK_WIDGET(window);
  gtk_window_set_title(window, config_.title.c_str());
  gtk_window_set_default_size(window, static_cast<int>(config_.width), static_cast<int>(config_.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(config_.min_width);
  hints.min_height = static_cast<int>(config_.min_height);
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_widget_set_size_request(GTK_WIDGET(view_), hints.min_width, hints.min_height);
  gtk_window_set_resizable(window, config_.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(window, config_.decorations ? TRUE : FALSE);
  gtk_window_set_deletable(window, config_.closable ? TRUE : FALSE);
  gtk_window_set_focus_on_map(window, config_.focus ? TRUE : FALSE);

  const auto icon = assets::window_icon_rgba();
  GBytes* icon_bytes = g_bytes_new_static(icon.data(), icon.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(icon_bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
  g_bytes_unref(icon_bytes);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  g_signal_connect_after(window, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  const std::string url = std::string(kOrigin) + "/" + config_.url;
  webkit_web_view_load_uri(view_, url.c_str());
  if (config_.visible) {
    gtk_widget_show(widget_);
    gtk_window_present(window);
  }
}

gboolean WebWindow::on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  const GdkRectangle now{e->x, e->y, e->width, e->height};
  const auto before = w->last_frame_;
  w->last_frame_ = now;
  if (!before || before->width != now.width || before->height != now.height)
    w->app_.window_event(*w, WindowEvent::resized);
  if (!before || before->x != now.x || before->y != now.y) w->app_.window_event(*w, WindowEvent::moved);
  return FALSE;
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  w->app_.window_event(*w, WindowEvent::close_requested);
  return FALSE;  // the window closes
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  w->widget_ = nullptr;
  w->view_ = nullptr;
  w->listeners_.clear();
  w->app_.window_destroyed(w);
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(nav);
  const char* raw = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  const std::string uri = raw != nullptr ? raw : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_app_uri(uri) || uri == "about:blank")) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Everything else stays out of the window: a link the user followed opens in
  // the desktop's own program; a dropped file or a script's navigation goes nowhere.
  if (webkit_navigation_action_is_user_gesture(nav) &&
      webkit_navigation_action_get_navigation_type(nav) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
    open_externally(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void reply_text(WebKitScriptMessageReply* reply, JSCContext* js, const std::string& text) {
  JSCValue* value = jsc_value_new_string(js, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

std::string answer_text(bool ok, const Json& value) {
  Json a = Json::object();
  a["ok"] = ok;
  a["value"] = value;
  return a.dump(-1, ' ', false, Json::error_handler_t::replace);
}

gboolean WebWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  JSCContext* js = jsc_value_get_context(value);
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "malformed message");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  std::string message = text != nullptr ? text : "";
  g_free(text);
  w->handle_message(message, reply, js);
  return TRUE;
}

void WebWindow::handle_message(const std::string& text, WebKitScriptMessageReply* reply, JSCContext* js) {
  // Only the page of the application's own origin, in the main frame that got
  // the token, may speak to the native side.
  const char* page = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  Json message = Json::parse(text, nullptr, false);
  const auto text_member = [&](const char* key) -> std::string {
    const auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (page == nullptr || !is_app_uri(page) || message.is_discarded() || !message.is_object() ||
      text_member("token") != token_) {
    webkit_script_message_reply_return_error_message(reply, "refused");
    return;
  }
  const std::string kind = text_member("kind");
  if (kind == "invoke") {
    const auto cmd = message.find("cmd");
    if (cmd == message.end() || !cmd->is_string()) {
      webkit_script_message_reply_return_error_message(reply, "malformed message");
      return;
    }
    Json args = message.contains("args") ? message["args"] : Json::object();
    webkit_script_message_reply_ref(reply);
    g_object_ref(js);
    // The answer goes back on the main thread, whichever thread answers.
    auto answer = [reply, js](Reply r) {
      auto deliver = [reply, js, r = std::move(r)] {
        reply_text(reply, js, answer_text(r.ok, r.value));
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      };
      if (on_main_thread())
        deliver();
      else
        post(std::move(deliver));
    };
    const std::string name = cmd->get<std::string>();
    if (!app_.dispatcher().invoke({name, std::move(args), answer})) {
      reply_text(reply, js, answer_text(false, Json(app::Dispatcher::not_found_text(name))));
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    }
    return;
  }
  if (kind == "listen" || kind == "unlisten") {
    const auto event = message.find("event");
    const auto id = message.find("id");
    if (event == message.end() || !event->is_string() || id == message.end() || !id->is_number_integer()) {
      webkit_script_message_reply_return_error_message(reply, "malformed message");
      return;
    }
    const auto name = event->get<std::string>();
    if (kind == "listen") {
      listeners_[name].insert(id->get<std::int64_t>());
    } else if (auto it = listeners_.find(name); it != listeners_.end()) {
      it->second.erase(id->get<std::int64_t>());
      if (it->second.empty()) listeners_.erase(it);
    }
    reply_text(reply, js, answer_text(true, nullptr));
    return;
  }
  webkit_script_message_reply_return_error_message(reply, "malformed message");
}

void WebWindow::deliver(const std::string& event, const Json& payload) {
  auto it = listeners_.find(event);
  if (view_ == nullptr || it == listeners_.end() || it->second.empty()) return;
  // ASCII-only JSON is a safe script literal.
  const auto dump = [](const Json& j) { return j.dump(-1, ' ', true, Json::error_handler_t::replace); };
  const std::string script = "window.__TAMRISK_DELIVER__ && window.__TAMRISK_DELIVER__(" +
                             dump(Json(std::vector<std::int64_t>(it->second.begin(), it->second.end()))) + "," +
                             dump(Json(event)) + "," + dump(payload) + ");";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// --- schemes ---

void finish_with(WebKitURISchemeRequest* request, const SchemeResponse& r, const std::string& policy) {
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  if (!r.mime.empty()) webkit_uri_scheme_response_set_content_type(response, r.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
  if (!policy.empty()) soup_message_headers_replace(headers, "Content-Security-Policy", policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve_app_scheme(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<GtkApplication*>(self);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path != nullptr ? raw_path : "/";
  if (path.empty() || path == "/") path = "/index.html";
  SchemeResponse r;
  const assets::Asset* asset = assets::find(path);
  std::optional<std::string> body = asset != nullptr ? assets::decompress(*asset) : std::nullopt;
  if (!body) {
    r.status = 404;
    r.mime = "text/plain";
    r.body = "not found";
  } else {
    r.mime = std::string(asset->mime);
    r.body = std::move(*body);
  }
  finish_with(request, r, app->context().applied_policy());
}

struct SchemeSlot {
  GtkApplication* app;
  SchemeHandler handler;
};

void serve_custom_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* slot = static_cast<SchemeSlot*>(data);
  SchemeRequest req;
  if (const char* u = webkit_uri_scheme_request_get_uri(request)) req.uri = u;
  if (const char* p = webkit_uri_scheme_request_get_path(request)) req.path = p;
  if (const char* m = webkit_uri_scheme_request_get_http_method(request)) req.method = m;
  g_object_ref(request);
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto responder = [request, answered](SchemeResponse r) {
    if (answered->exchange(true)) return;  // exactly one answer
    auto finish = [request, r = std::move(r)] {
      finish_with(request, r, std::string());
      g_object_unref(request);
    };
    if (on_main_thread())
      finish();
    else
      post(std::move(finish));
  };
  slot->handler(*slot->app, std::move(req), std::move(responder));
}

// --- the application ---

void GtkApplication::create_web_context(bool automation) {
  WebKitWebsiteDataManager* data = nullptr;
  const auto dir = platform::app_data_dir();
  const auto cache = platform::cache_dir();
  if (dir) {
    // The page keeps its preferences in local storage: keep it in the app's folder.
    const auto web_dir = *dir / "webview";
    const auto cache_dir = cache ? *cache / std::string(platform::kAppIdentifier) / "webview" : web_dir / "cache";
    data = webkit_website_data_manager_new("base-data-directory", web_dir.c_str(), "base-cache-directory",
                                           cache_dir.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_schemes();
  if (automation) {
    webkit_web_context_set_automation_allowed(web_context_, TRUE);
    g_signal_connect(web_context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, "tamrisk");
                       webkit_application_info_set_version(info, 0, 14, 43);
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                                          auto w = static_cast<GtkApplication*>(self)->window("main");
                                          return w ? static_cast<WebWindow*>(w.get())->view() : nullptr;
                                        }),
                                        self);
                     }),
                     this);
  }
}

void GtkApplication::register_schemes() {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  webkit_web_context_register_uri_scheme(web_context_, kScheme, serve_app_scheme, this, nullptr);
  // A secure context gives the page crypto.subtle, randomUUID and the clipboard.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  for (auto& s : schemes_) {
    auto* slot = new SchemeSlot{this, s.handler};  // lives as long as the process
    webkit_web_context_register_uri_scheme(web_context_, s.name.c_str(), serve_custom_scheme, slot, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, s.name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.name.c_str());
  }
}

// WebKit's storage process commits local storage a moment after a page writes
// it and drops what is pending when the application vanishes: close the pages
// and the web context, then give it a bounded moment to finish, so a preference
// changed just before quitting is kept.
void GtkApplication::close_web_views() {
  if (tearing_down_) return;
  tearing_down_ = true;
  std::vector<std::shared_ptr<WebWindow>> open;
  {
    std::lock_guard lock(windows_mu_);
    open = windows_;
  }
  for (auto& w : open)
    if (w->widget() != nullptr) gtk_widget_destroy(w->widget());
  if (web_context_ != nullptr) {
    g_object_unref(web_context_);
    web_context_ = nullptr;
  }
  // There is no signal for "committed"; its delay is about a second.
  const auto end = std::chrono::steady_clock::now() + kStorageFlushWait;
  while (std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void GtkApplication::finish(int code, std::optional<std::filesystem::path> restart_with) {
  if (!finishing_) {
    finishing_ = true;
    hooks::on_run_event(*this, RunEvent::exit_requested);
    hooks::on_run_event(*this, RunEvent::exit);
  }
  close_web_views();
  std::fflush(stdout);
  std::fflush(stderr);
  if (restart_with && !restart_with->empty()) {
    std::vector<std::string> args = app::command_line();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(restart_with->c_str(), argv.data());
    std::fprintf(stderr, "Restart failed: %s\n", std::strerror(errno));
  }
  // Background tasks may still run: end here rather than in static destructors.
  std::_Exit(code);
}

void GtkApplication::run(Context context, std::optional<SingleInstance>& instance) {
  context_ = std::move(context);
  schemes_ = app::uri_schemes();

  // Build: the display and the web context.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    app::panic_exit(std::string("Не удалось запустить Zembra: cannot open display ") +
                    (display != nullptr ? display : ""));
  }
  automation_ = build::kTestBuild && std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr &&
                [] {
                  for (const auto& a : app::command_line())
                    if (a == "--automation") return true;
                  return false;
                }();
  create_web_context(automation_);

  if (instance) {
    instance->listen([this] {
      post([this] {
        if (auto w = window("main")) w->show();
      });
    });
  }
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        sig,
        [](gpointer self) -> gboolean {
          static_cast<GtkApplication*>(self)->finish(0, std::nullopt);
        },
        this);

  // Once the loop runs: the windows of the context (hidden), then setup, then ready.
  post([this] {
    for (const auto& config : context_.windows) {
      if (!config.create) continue;
      auto w = std::make_shared<WebWindow>(*this, config);
      {
        std::lock_guard lock(windows_mu_);
        windows_.push_back(w);
      }
      w->create(web_context_, automation_);
    }
    hooks::setup(*this);
    hooks::on_run_event(*this, RunEvent::ready);
  });
  gtk_main();
  finish(0, std::nullopt);
}

// Test builds only: a command that emits an event, so the window tests can
// watch one reach the page.
const std::vector<app::Command>& test_commands() {
  static const std::vector<app::Command> table = {
      {"shell_test_emit", app::Runs::async,
       [](app::Call& c) {
         const auto event = c.arg<std::string>("event");
         const auto payload = c.arg<std::optional<Json>>("payload");
         c.app().emit(event, payload.value_or(nullptr));
         return app::ok();
       }},
  };
  return table;
}

}  // namespace

int run_window_application() {
  g_main_thread = std::this_thread::get_id();

  // One instance per data folder: a second start raises the first one's window.
  std::optional<SingleInstance> instance;
  if (const auto data_dir = platform::app_data_dir()) instance.emplace(SingleInstance::acquire(*data_dir));
  if (instance && instance->role() == SingleInstance::Role::secondary) {
    (void)instance->notify_primary(std::chrono::seconds(3));
    return 0;
  }

  auto application = std::make_unique<GtkApplication>();
  app::register_states(application->states());
  app::register_commands(application->dispatcher());
  if constexpr (build::kTestBuild) application->dispatcher().add(test_commands());

  // The context is built on a thread of its own with an 8 MiB stack.
  struct ContextJob {
    std::optional<Context> context;
    std::string failure;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<ContextJob*>(p);
        try {
          j->context = generate_context(assets::script_hashes());
        } catch (const std::exception& e) {
          j->failure = e.what();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) app::panic_exit(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "%s\n", job.failure.c_str());
    app::panic_exit("the generated application context panicked during its creation");
  }

  GtkApplication* raw = application.release();  // lives until the process ends
  raw->run(std::move(*job.context), instance);
}

}  // namespace tamrisk::shell::gtk
