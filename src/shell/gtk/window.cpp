#include "shell/gtk/window.hpp"

#include <cmath>

#include "build_settings.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "shell/assets.hpp"
#include "shell/gtk/gtk_application.hpp"
#include "shell/gtk/main_thread.hpp"

namespace tamrisk::shell::gtk {
namespace {

constexpr const char* kChannel = "tamrisk";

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

}  // namespace

bool is_app_uri(std::string_view uri) {
  return uri.size() > kOrigin.size() && uri.substr(0, kOrigin.size()) == kOrigin && uri[kOrigin.size()] == '/';
}

bool WebWindow::show() {
  return call_on_main<bool>(
      [this] {
        if (widget_ == nullptr) return false;
        gtk_widget_show(widget_);
        gtk_window_present(GTK_WINDOW(widget_));
        return true;
      },
      false);
}

bool WebWindow::set_inner_size(double width, double height) {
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

bool WebWindow::set_outer_position(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return false;
  return call_on_main<bool>(
      [=, this] {
        if (widget_ == nullptr) return false;
        gtk_window_move(GTK_WINDOW(widget_), static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
        return true;
      },
      false);
}

bool WebWindow::maximize() {
  return call_on_main<bool>(
      [this] {
        if (widget_ == nullptr) return false;
        gtk_window_maximize(GTK_WINDOW(widget_));
        return true;
      },
      false);
}

std::optional<bool> WebWindow::is_minimized() { return has_state(GDK_WINDOW_STATE_ICONIFIED); }
std::optional<bool> WebWindow::is_fullscreen() { return has_state(GDK_WINDOW_STATE_FULLSCREEN); }

std::optional<bool> WebWindow::is_maximized() {
  return call_on_main<std::optional<bool>>(
      [this]() -> std::optional<bool> {
        if (widget_ == nullptr) return std::nullopt;
        return gtk_window_is_maximized(GTK_WINDOW(widget_)) != FALSE;
      },
      std::nullopt);
}

std::optional<PhysicalPosition> WebWindow::outer_position() {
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

std::optional<PhysicalSize> WebWindow::inner_size() {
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

std::optional<double> WebWindow::scale_factor() {
  return call_on_main<std::optional<double>>(
      [this]() -> std::optional<double> {
        if (widget_ == nullptr) return std::nullopt;
        return static_cast<double>(gtk_widget_get_scale_factor(widget_));
      },
      std::nullopt);
}

std::optional<std::vector<Monitor>> WebWindow::available_monitors() {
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

std::optional<bool> WebWindow::has_state(GdkWindowState flag) {
  return call_on_main<std::optional<bool>>(
      [this, flag]() -> std::optional<bool> {
        if (widget_ == nullptr) return std::nullopt;
        GdkWindow* w = gtk_widget_get_window(widget_);
        if (w == nullptr) return false;  // never shown: neither minimized nor full screen
        return (gdk_window_get_state(w) & flag) != 0;
      },
      std::nullopt);
}

void WebWindow::create(WebKitWebContext* context, bool automation) {
  const std::string script = bridge_script();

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
      // The page's console (a page that failed to draw, a refused load) goes
      // to standard error with the program's other diagnostics.
      "enable-write-console-messages-to-stdout", TRUE,              //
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

  // Before GtkWindow's own handler, which stops the signal; ours lets it go on.
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);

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

void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document (a reload, a navigation, the restart after a crash) starts
  // without listeners; those of the page before it are gone with it.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<WebWindow*>(self)->listeners_.clear();
}

void WebWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  // A crashed page would leave an empty window: load it afresh.
  webkit_web_view_reload(view);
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

}  // namespace tamrisk::shell::gtk
