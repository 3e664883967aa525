// The JSON value type used across the program. Insertion order is kept, because
// many answers and files have a fixed key order.
#pragma once

#include <nlohmann/json.hpp>

namespace tamrisk {
using Json = nlohmann::ordered_json;
}  // namespace tamrisk
