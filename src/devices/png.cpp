#include "devices/png.hpp"

#include <string>

#include "platform/crypto.hpp"

namespace tamrisk::devices {
namespace {

std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t(static_cast<unsigned char>(b[at])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(b[at + 1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(b[at + 2])) << 8) |
         std::uint32_t(static_cast<unsigned char>(b[at + 3]));
}

}  // namespace

bool png_header_ok(std::string_view bytes, std::uint32_t max_side) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  if (bytes.size() < 24) return false;
  if (bytes.substr(0, 8) != kSignature || bytes.substr(12, 4) != "IHDR") return false;
  const auto width = be32(bytes, 16);
  const auto height = be32(bytes, 20);
  return width >= 1 && width <= max_side && height >= 1 && height <= max_side;
}

std::string png_data_url(std::string_view bytes) { return "data:image/png;base64," + platform::base64_encode(bytes); }

}  // namespace tamrisk::devices
