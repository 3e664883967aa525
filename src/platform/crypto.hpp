// Cryptographic primitives on OpenSSL.
#pragma once

#include <array>
#include <cstddef>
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

// Whether `public_key` (32 bytes) encodes a point of the Ed25519 curve, its y
// coordinate written canonically (below the field prime).
bool ed25519_is_point(std::string_view public_key);
// Whether a 32-byte encoded point has small order (orders 1, 2, 4 and 8, in
// any encoding of their y coordinate).
bool ed25519_small_order(std::string_view point);
// Ed25519 in its strict form: a non-canonical S (OpenSSL refuses it already),
// a small-order key and a small-order R are refused as well.
bool ed25519_verify_strict(std::string_view public_key, std::string_view message, std::string_view signature);

// Overwrites `size` bytes at `data` in a way the compiler keeps.
void wipe(void* data, std::size_t size);
inline void wipe(std::string& s) { wipe(s.data(), s.size()); }
template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& a) {
  wipe(a.data(), a.size());
}

// `size` bytes from the kernel's random source in one request (size <= 256);
// false when the kernel refuses.
bool random_bytes(std::uint8_t* out, std::size_t size);

using X25519Key = std::array<std::uint8_t, 32>;
// The X25519 public key of `secret` (clamped as RFC 7748 says).
std::optional<X25519Key> x25519_public(const X25519Key& secret);
// X25519(secret, peer); nothing when OpenSSL fails or the result is all zero
// (a peer key of small order).
std::optional<X25519Key> x25519_shared(const X25519Key& secret, std::string_view peer_public);

// HKDF-SHA-256 (RFC 5869) of `length` bytes; empty when OpenSSL fails.
std::string hkdf_sha256(std::string_view salt, std::string_view ikm, std::string_view info, std::size_t length);

// ChaCha20-Poly1305 (RFC 8439). `sealed` is the ciphertext followed by its
// 16-byte tag. Opening gives nothing for a wrong tag or a short input.
std::optional<std::string> chacha20_poly1305_open(std::string_view key, std::string_view nonce, std::string_view aad,
                                                  std::string_view sealed);
std::string chacha20_poly1305_seal(std::string_view key, std::string_view nonce, std::string_view aad,
                                   std::string_view plain);

}  // namespace tamrisk::platform
