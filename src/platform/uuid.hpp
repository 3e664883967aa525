// Random identifiers (UUID version 4).
#pragma once

#include <optional>
#include <string>

namespace tamrisk::platform {

// A version-4 UUID from the system's random source (getentropy), as 36
// lowercase characters 8-4-4-4-12. Nothing when the random source fails: a
// caller that relies on the identifier being unguessable and unique must not
// get a weaker one.
std::optional<std::string> uuid_v4();

}  // namespace tamrisk::platform
