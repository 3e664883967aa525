// Cryptographic primitives on OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamrisk::platform {

std::array<std::uint8_t, 32> sha256(std::string_view bytes);
// Lowercase hexadecimal SHA-256 (64 characters).
std::string sha256_hex(std::string_view bytes);
std::string hex_lower(const std::uint8_t* data, std::size_t size);

// Standard Base64 (RFC 4648 alphabet, "=" padding), no line breaks.
std::string base64_encode(std::string_view bytes);
// Strict Base64 decoding: the standard alphabet, the length a multiple of
// four, "=" only as padding, no white space. Nothing for anything else.
std::optional<std::string> base64_decode(std::string_view text);

// BLAKE2b with a 64-byte digest, fed in pieces.
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;
  void update(std::string_view bytes);
  std::array<std::uint8_t, 64> finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};
std::array<std::uint8_t, 64> blake2b_512(std::string_view bytes);

// Ed25519 (pure, RFC 8032): true when `signature` (64 bytes) is the signature
// of `message` by `public_key` (32 bytes). Wrong sizes never verify.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);

}  // namespace tamrisk::platform
