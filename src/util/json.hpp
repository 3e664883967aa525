// The JSON value type used across the program. Insertion order is kept, because
// many answers and files have a fixed key order.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>

namespace tamrisk {
using Json = nlohmann::ordered_json;

// The value, or JSON null when there is none.
template <class T>
Json json_or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}
}  // namespace tamrisk
