#include "update/required.hpp"

#include "update/state.hpp"

namespace tamrisk::app_update {

std::atomic<bool>& required_flag() { return UpdateGlobals::process().required; }

std::optional<app::CommandError> update_required_message() {
  if (!required_flag().load()) return std::nullopt;
  return app::CommandError{"update_required", "Нужна новая версия программы. Обновите её и повторите перенос."};
}

}  // namespace tamrisk::app_update
