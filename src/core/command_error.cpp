#include "core/command_error.hpp"

#include "util/text.hpp"

namespace tamrisk::app {

Json CommandError::serialize() const {
  // Invalid UTF-8 would make the value unsendable and lose the code with it:
  // such bytes become U+FFFD.
  Json value = Json::object();
  value["code"] = util::utf8_lossy(code);
  value["message"] = util::utf8_lossy(message);
  return value;
}

Json command_error_to_invoke_error(CommandError&& error) { return error.serialize(); }

}  // namespace tamrisk::app
