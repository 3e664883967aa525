#include "platform/uuid.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>


namespace tamrisk::platform {

namespace {

// The text of 16 random bytes as a version-4 UUID.
std::string uuid_text(const std::uint8_t* random) {
  std::array<std::uint8_t, 16> b{};
  std::copy(random, random + 16, b.begin());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (at == 8 || at == 13 || at == 18 || at == 23) ++at;
    out[at++] = kHex[b[i] >> 4];
    out[at++] = kHex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace

std::optional<std::string> uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (::getentropy(b.data(), b.size()) != 0) return std::nullopt;
  return uuid_text(b.data());
}

std::optional<std::string> UuidSource::next() {
  if (used_ == random_.size()) {
    std::size_t got = 0;
    while (got < random_.size()) {
      const ssize_t r = ::getrandom(random_.data() + got, random_.size() - got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      got += static_cast<std::size_t>(r);
    }
    used_ = 0;
  }
  used_ += 16;
  return uuid_text(random_.data() + used_ - 16);
}

}  // namespace tamrisk::platform
