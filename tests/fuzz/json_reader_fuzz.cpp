// libFuzzer target: the reader of all outside JSON. Any bytes give a value or
// a failure text, never a crash, a hang or a stack overflow; a value that
// reads writes back to a text that reads as the same value; every repeated
// member is named by a well-formed JSON pointer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrisk;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const bool strict : {false, true}) {
    auto value = util::parse_json(text, {.refuse_duplicate_keys = strict});
    if (!value) {
      if (value.error().empty()) std::abort();
      continue;
    }
    auto again = util::parse_json(value->dump(), {.refuse_duplicate_keys = true});
    if (!again || *again != *value) std::abort();
  }
  std::vector<std::string> repeated;
  auto value = util::parse_json(text, {.repeated_keys = &repeated});
  if (!value && value.error().empty()) std::abort();
  for (const auto& pointer : repeated) {
    try {
      (void)Json::json_pointer(pointer);
    } catch (const nlohmann::json::exception&) {
      std::abort();
    }
  }
  return 0;
}
