#include "app/command_error.hpp"

#include <exception>

namespace tamrisk::app {

Json CommandError::serialize() const {
  Json value = Json::object();
  value["code"] = code;
  value["message"] = message;
  return value;
}

Json command_error_to_invoke_error(CommandError&& error) {
  CommandError owned = std::move(error);
  try {
    Json value = owned.serialize();
    // Serialising must not fail later at the boundary (invalid UTF-8 would);
    // check it here so the caller always gets a value it can send.
    (void)value.dump();
    return value;
  } catch (const std::exception& e) {
    return Json(std::string(e.what()));
  }
}

}  // namespace tamrisk::app
