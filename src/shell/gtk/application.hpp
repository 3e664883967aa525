// The window application on GTK and WebKitGTK, as the program builds it: the
// managed states, the command handler, the hooks, the custom schemes and the
// application context go in; run() starts the display and the event loop.
#pragma once

#include <memory>
#include <string>

#include "shell/app_handle.hpp"
#include "shell/context.hpp"

namespace tamrisk::shell::gtk {

class GtkApplication;

class Builder {
 public:
  Builder();
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // The managed states, registered before the application runs.
  States& states();
  // The handle of the application being built, for what must hold it before
  // it runs (the command dispatcher); it reaches windows once it runs.
  AppHandle& handle();

  Builder& invoke_handler(InvokeHandler handler);
  Builder& setup(SetupHook hook);
  Builder& on_window_event(WindowEventHook hook);
  // An asynchronous custom URI scheme, served beside the application's own.
  Builder& register_uri_scheme(UriScheme scheme);
  Builder& context(Context context);

  // Runs the application until it exits; the process ends there. Returns
  // only when another instance holds the data folder: 0 when it showed its
  // window instead, 1 when it neither did nor ended in time.
  int run(RunEventHook on_run_event);

 private:
  std::unique_ptr<GtkApplication> app_;
};

}  // namespace tamrisk::shell::gtk
