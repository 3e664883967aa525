#include "util/ids.hpp"

namespace tamrisk::util {

std::optional<std::string> decimal_id(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  const auto first = text.find_first_not_of('0');
  if (first == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(first));
}

}  // namespace tamrisk::util
