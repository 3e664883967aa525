#include "app/hooks.hpp"

#include "app/app_update/app_update.hpp"
#include "app/window_state.hpp"
#include "devices/device_watch.hpp"
#include "history/sync.hpp"

namespace tamrisk::hooks {

void setup(shell::AppHandle& app) {
  if (auto main = app.window("main")) {
    // Created hidden, so the user first sees it at its restored place.
    window_state::restore(app, *main);
    (void)main->show();
  }
  app_update::init(app);
  // The history goes up to the maker's server in the background once the
  // window is there.
  history::start_sync(app);
}

void on_window_event(shell::AppHandle& app, shell::Window& window, shell::WindowEvent event) {
  switch (event) {
    case shell::WindowEvent::resized:
    case shell::WindowEvent::moved:
    case shell::WindowEvent::close_requested:
      // Saving ignores other windows and writes only on a change.
      window_state::save(app, window);
      return;
    case shell::WindowEvent::destroyed:
      // Any window going away stops the device watch and waits for its thread.
      device_watch::stop(*app.states().get<device_watch::DeviceWatch>());
      return;
    case shell::WindowEvent::other:
      return;
  }
}

void on_run_event(shell::AppHandle& app, shell::RunEvent event) {
  if (event != shell::RunEvent::exit_requested && event != shell::RunEvent::exit) return;
  if (auto main = app.window("main")) window_state::save(app, *main);
  if (event == shell::RunEvent::exit) app_update::install_on_exit(app);
}

}  // namespace tamrisk::hooks
