// What the window program and the test tools assemble alike: the managed
// states in their fixed order, the command tables, the child modes.
#pragma once

#include "app/entry.hpp"
#include "core/dispatcher.hpp"
#include "shell/app_handle.hpp"
#include "shell/states.hpp"

namespace tamrisk::app {

// Creates and registers the managed states, in this order: LibraryControl,
// StoreControl, DownloadControl, DeviceWatch, AuthControl, PrepareControl,
// InstallControl, HistoryControl, UpdateControl.
void register_states(shell::States& states);

// Adds every subsystem's command table.
void register_commands(Dispatcher& dispatcher);

// The asynchronous custom URI schemes the window registers ("appicon").
std::vector<shell::UriScheme> uri_schemes();

// The entries of "--read-apps" and "--read-icons".
ChildModes child_modes();

}  // namespace tamrisk::app
