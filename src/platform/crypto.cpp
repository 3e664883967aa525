#include "platform/crypto.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

namespace tamrisk::platform {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32)
    throw std::runtime_error("SHA-256 failed");
  return out;
}

std::string hex_lower(const std::uint8_t* data, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    s.push_back(digits[data[i] >> 4]);
    s.push_back(digits[data[i] & 0xF]);
  }
  return s;
}

std::string sha256_hex(std::string_view bytes) {
  const auto d = sha256(bytes);
  return hex_lower(d.data(), d.size());
}

std::string base64_encode(std::string_view bytes) {
  // EVP_EncodeBlock takes an int length; encode in slices that are a multiple of 3.
  constexpr std::size_t kSlice = 3u * 1024u * 1024u;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::string chunk;
  for (std::size_t pos = 0; pos < bytes.size(); pos += kSlice) {
    const std::size_t n = std::min(kSlice, bytes.size() - pos);
    chunk.resize((n + 2) / 3 * 4 + 1);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(chunk.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data() + pos), static_cast<int>(n));
    out.append(chunk.data(), static_cast<std::size_t>(written));
  }
  return out;
}

}  // namespace tamrisk::platform
