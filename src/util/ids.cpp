#include "util/ids.hpp"

#include "platform/plist.hpp"

namespace tamrisk::util {

std::optional<std::string> decimal_id(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  const auto first = text.find_first_not_of('0');
  if (first == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(first));
}

std::optional<std::string> plist_decimal_id(plist_t value) {
  if (auto i = platform::plist_integer(value)) {
    if (i->negative) return std::nullopt;
    return decimal_id(std::to_string(i->bits));
  }
  if (auto s = platform::plist_string_view(value)) return decimal_id(*s);
  return std::nullopt;
}

}  // namespace tamrisk::util
