// Settings that a test build may take from the environment, so that tests
// reach loopback stand-ins and shortened durations; a shipped build never
// reads these variables.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "build_settings.hpp"

namespace tamrisk::util {

inline std::optional<std::string> test_setting(const char* name) {
  if constexpr (build::kTestBuild) {
    if (const char* v = std::getenv(name); v != nullptr && v[0] != '\0') return std::string(v);
  }
  return std::nullopt;
}

}  // namespace tamrisk::util
