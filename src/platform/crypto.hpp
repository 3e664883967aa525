// Cryptographic primitives on OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tamrisk::platform {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// Lowercase hexadecimal SHA-256 (64 characters).
std::string sha256_hex(std::string_view bytes);
std::string hex_lower(const std::uint8_t* data, std::size_t size);

// Standard Base64 (RFC 4648 alphabet, "=" padding), no line breaks.
std::string base64_encode(std::string_view bytes);

}  // namespace tamrisk::platform
