// The three hooks the window application hands to the shell: setup once the
// window exists, window events, run events. They bracket the application's
// life: the main window is shown only after its saved geometry is applied, and
// the geometry is saved as it changes and once more at exit.
#pragma once

#include "shell/app_handle.hpp"

namespace tamrisk::hooks {

// Runs once on the main thread when the loop is ready and the window "main"
// exists, not yet visible. Never fails.
void setup(shell::AppHandle& app);

// The part of setup that starts the sign-in preparation worker and lets the
// checks and the download preparation see it (also for tools without a window).
void start_sign_in_preparation(shell::AppHandle& app);

// Every event of every window, on the main thread.
void on_window_event(shell::AppHandle& app, shell::Window& window, shell::WindowEvent event);

// Every run event, on the main thread. Never holds back an exit.
void on_run_event(shell::AppHandle& app, shell::RunEvent event);

}  // namespace tamrisk::hooks
