// The window application on GTK and WebKitGTK.
#pragma once

namespace tamrisk::shell::gtk {

// Assembles and runs the window application; returns only when it failed to start.
int run_window_application();

}  // namespace tamrisk::shell::gtk
