#include "app/app_update/update_required.hpp"

namespace tamrisk::app_update {

std::atomic<bool>& required_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::optional<app::CommandError> update_required_message() {
  if (!required_flag().load()) return std::nullopt;
  return app::CommandError{"update_required", "Нужна новая версия программы. Обновите её и повторите перенос."};
}

}  // namespace tamrisk::app_update
