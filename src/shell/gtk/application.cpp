#include "shell/gtk/application.hpp"

#include <stdexcept>

namespace tamrisk::shell::gtk {

int run_window_application() {
  throw std::runtime_error("Не удалось запустить Zembra: окно ещё не собрано");
}

}  // namespace tamrisk::shell::gtk
