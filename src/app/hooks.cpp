#include "app/hooks.hpp"

#include "account/login_prepare.hpp"
#include "devices/device_watch.hpp"
#include "downloads/queue.hpp"
#include "history/sync.hpp"
#include "shell/window_state.hpp"
#include "update/update.hpp"

namespace tamrisk::hooks {

void start_sign_in_preparation(shell::AppHandle& app) {
  if (auto prepare = app.states().try_get<login_prepare::PrepareControl>()) {
    login_prepare::spawn_worker(prepare);
    login_prepare::publish(prepare);
    // Download preparation waits for the client's sign-in files through this.
    downloads::set_preparation_probe([weak = std::weak_ptr(prepare)]() -> std::optional<downloads::PrepareView> {
      const auto control = weak.lock();
      if (!control) return std::nullopt;
      const auto status = control->status();
      return downloads::PrepareView{status.state == "ready", status.done, status.reason};
    });
  }
}

void setup(shell::AppHandle& app) {
  // The client's sign-in files are fetched in the background from the start.
  start_sign_in_preparation(app);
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
  if (event != shell::RunEvent::exit) return;
  if (auto prepare = app.states().try_get<login_prepare::PrepareControl>()) prepare->stop();
  // A download under way ends with its client (given its time to end
  // upstream), and leaves nothing half-written in the queue folder.
  if (auto downloads = app.states().try_get<downloads::DownloadControl>()) downloads::end_for_exit(*downloads);
  app_update::install_on_exit(app);
}

}  // namespace tamrisk::hooks
