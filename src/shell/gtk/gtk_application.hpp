// The running window application: its windows, states, hooks and command
// handler, the web context with the schemes, and its life cycle from the
// display's start to the end of the process (or the restart).
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_handle.hpp"
#include "shell/context.hpp"
#include "shell/gtk/window.hpp"
#include "shell/single_instance.hpp"

namespace tamrisk::shell::gtk {

class GtkApplication final : public AppHandle {
 public:
  // What the builder hands over.
  struct Parts {
    InvokeHandler invoke;
    SetupHook setup;
    WindowEventHook on_window_event;
    RunEventHook on_run_event;
    std::vector<UriScheme> schemes;
    Context context;
  };

  States& states() override { return states_; }
  void emit(std::string_view event, const Json& payload) override { emit_impl(std::nullopt, event, payload); }
  void emit_to(std::string_view label, std::string_view event, const Json& payload) override {
    emit_impl(std::string(label), event, payload);
  }
  std::shared_ptr<Window> window(std::string_view label) override;
  std::optional<std::filesystem::path> app_data_dir() override;
  void post_to_main(std::function<void()> fn) override;
  void restart(std::optional<std::filesystem::path> executable) override;

  Parts& parts() { return parts_; }
  const Context& context() const { return parts_.context; }

  // Runs the application (life cycle); returns only when this start does not
  // run one: 0 when another instance showed its window, 1 when that instance
  // neither did nor ended in time.
  int run();

  // Hands a page's command call to the handler; false when no command bears its name.
  bool invoke(InvokeRequest&& request);

  // Main thread: the window `w` is gone.
  void window_destroyed(WebWindow* w);
  void window_event(WebWindow& w, WindowEvent e);

  // Main thread: the exit hooks, then the end of the process (or the restart).
  [[noreturn]] void finish(int code, std::optional<std::filesystem::path> restart_with);

 private:
  [[noreturn]] void run_loop(std::optional<SingleInstance>& instance);
  void emit_impl(std::optional<std::string> label, std::string_view event, const Json& payload);
  void create_web_context(bool automation);
  void close_web_views();

  States states_;
  Parts parts_;
  WebKitWebContext* web_context_ = nullptr;
  std::mutex windows_mu_;
  std::vector<std::shared_ptr<WebWindow>> windows_;
  SingleInstance* instance_ = nullptr;  // the lock this process holds, if any
  bool automation_ = false;
  bool finishing_ = false;
  bool tearing_down_ = false;
};

// The schemes of the web context (schemes.cpp): the application's own, which
// serves the embedded front end, and the custom ones.
void register_schemes(WebKitWebContext* context, GtkApplication& app);

}  // namespace tamrisk::shell::gtk
