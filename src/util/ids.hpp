// Identifiers read from property lists.
#pragma once

#include <plist/plist.h>

#include <optional>
#include <string>
#include <string_view>

namespace tamrisk::util {

// A canonical decimal identifier: 1 to 20 ASCII digits, not all zeros,
// leading zeros removed ("000123" -> "123"); nothing otherwise.
std::optional<std::string> decimal_id(std::string_view text);

// The same, from a property-list integer (0 to 2^64-1) or string node.
std::optional<std::string> plist_decimal_id(plist_t value);

}  // namespace tamrisk::util
