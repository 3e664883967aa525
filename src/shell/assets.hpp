// The front end embedded in the executable: one Brotli-compressed entry per
// file of the built page folder, keyed by request path ("/index.html",
// "/assets/..."), with the SHA-256 source expressions of its scripts and the
// default window icon. The table is generated at build time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tamrisk::shell::assets {

struct Asset {
  std::string_view path;
  std::string_view mime;
  std::span<const unsigned char> brotli;
  std::size_t size = 0;  // after decompression
};

std::span<const Asset> table();
// "'sha256-<Base64>'" per page script.
std::span<const std::string_view> script_hashes();
// 32 x 32 pixels, 4 bytes each (RGBA, rows top to bottom).
std::span<const unsigned char> window_icon_rgba();

// The entry for a request path, or null.
const Asset* find(std::string_view path);
// The entry's bytes, or nothing when the stored data does not decode to its size.
std::optional<std::string> decompress(const Asset& asset);

}  // namespace tamrisk::shell::assets
