#include "util/ids.hpp"

#include "util/text.hpp"

namespace tamrisk::util {

bool is_decimal_id(std::string_view text) {
  return !text.empty() && text.size() <= 20 && all_ascii_digits(text) &&
         text.find_first_not_of('0') != std::string_view::npos;
}

std::optional<std::string> decimal_id(std::string_view text) {
  if (!is_decimal_id(text)) return std::nullopt;
  return std::string(text.substr(text.find_first_not_of('0')));
}

}  // namespace tamrisk::util
