// Decimal identifiers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamrisk::util {

// A canonical decimal identifier: 1 to 20 ASCII digits, not all zeros,
// leading zeros removed ("000123" -> "123"); nothing otherwise.
std::optional<std::string> decimal_id(std::string_view text);

// True when decimal_id would take the text.
bool is_decimal_id(std::string_view text);

}  // namespace tamrisk::util
