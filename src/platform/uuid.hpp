// Random identifiers (UUID version 4).
#pragma once

#include <optional>
#include <array>
#include <cstdint>
#include <string>

namespace tamrisk::platform {

// A version-4 UUID from the system's random source (getentropy), as 36
// lowercase characters 8-4-4-4-12. Nothing when the random source fails: a
// caller that relies on the identifier being unguessable and unique must not
// get a weaker one.
std::optional<std::string> uuid_v4();

// Such UUIDs drawn from the same source (getrandom) 256 at a time, for
// callers that need one per record of a long list.
class UuidSource {
 public:
  // The next UUID; nothing when the random source fails.
  std::optional<std::string> next();

 private:
  std::array<std::uint8_t, 4096> random_{};
  std::size_t used_ = sizeof(random_);
};

}  // namespace tamrisk::platform
