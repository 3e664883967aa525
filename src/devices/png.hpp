// The few PNG header checks applied to pictures a phone hands over.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tamrisk::devices {

// True when `bytes` starts with the PNG signature, has "IHDR" at bytes 12-15,
// and the big-endian width and height at bytes 16-23 each lie in 1..max_side.
// Nothing else of the file is examined.
bool png_header_ok(std::string_view bytes, std::uint32_t max_side);

// "data:image/png;base64," followed by the standard Base64 text of `bytes`.
std::string png_data_url(std::string_view bytes);

}  // namespace tamrisk::devices
