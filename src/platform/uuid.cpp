#include "platform/uuid.hpp"

#include <unistd.h>

#include <array>
#include <cstdint>

#include "platform/crypto.hpp"

namespace tamrisk::platform {

std::optional<std::string> uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (::getentropy(b.data(), b.size()) != 0) return std::nullopt;
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  const std::string hex = hex_lower(b.data(), b.size());
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace tamrisk::platform
