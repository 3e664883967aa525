// One window of the application with its web view. Every GTK call happens on
// the main thread; the Window interface marshals calls from other threads there.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "shell/app_handle.hpp"
#include "shell/bridge_protocol.hpp"
#include "shell/context.hpp"

namespace tamrisk::shell::gtk {

class GtkApplication;

// The application's own origin; only its pages may use the bridge.
inline constexpr std::string_view kOrigin = "tamrisk://localhost";

bool is_app_uri(std::string_view uri);

class WebWindow final : public Window {
 public:
  WebWindow(GtkApplication& app, const WindowConfig& config) : app_(app), config_(config) {}

  std::string label() const override { return config_.label; }
  bool show() override;
  bool set_inner_size(double width, double height) override;
  bool set_outer_position(double x, double y) override;
  bool maximize() override;
  std::optional<bool> is_minimized() override;
  std::optional<bool> is_fullscreen() override;
  std::optional<bool> is_maximized() override;
  std::optional<PhysicalPosition> outer_position() override;
  std::optional<PhysicalSize> inner_size() override;
  std::optional<double> scale_factor() override;
  std::optional<std::vector<Monitor>> available_monitors() override;

  // Main thread only, from here on.
  void create(WebKitWebContext* context, bool automation);
  // Hands an event to the page's listeners of `event` (bridge).
  void deliver(const std::string& event, const Json& payload);
  WebKitWebView* view() const { return view_; }
  GtkWidget* widget() const { return widget_; }

 private:
  std::optional<bool> has_state(GdkWindowState flag);

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

  // The bridge (bridge.cpp): the script the page gets, and its messages.
  std::string bridge_script();
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  void handle_message(const std::string& text, WebKitScriptMessageReply* reply, JSCContext* js);

  GtkApplication& app_;
  WindowConfig config_;
  GtkWidget* widget_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string token_;
  PageListeners listeners_;
  std::optional<GdkRectangle> last_frame_;
};

}  // namespace tamrisk::shell::gtk
