// tamrisk: the window program, or one of its child modes.
#include "app/assembly.hpp"
#include "app/entry.hpp"
#include "shell/gtk/application.hpp"

int main(int argc, char** argv) {
  return tamrisk::app::run_entry(argc, argv, tamrisk::app::child_modes(),
                                 [] { return tamrisk::shell::gtk::run_window_application(); });
}
