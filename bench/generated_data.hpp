// Generated contents for benchmark packages: text-like data that compresses
// about three to one, and noise that does not compress.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace tamrisk::bench {

struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    s ^= s >> 12;
    s ^= s << 25;
    s ^= s >> 27;
    return s * 2685821657736338717ULL;
  }
};

inline std::string text_data(Rng& rng, std::size_t size) {
  static const char* words[] = {"view",   "layer", "frame", "bundle", "image", "string", "table",  "value",
                                "button", "label", "color", "font",   "icon",  "size",   "origin", "scale"};
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    const auto r = rng.next();
    out += words[r & 15];
    out += (r >> 8) % 7 == 0 ? '\n' : ' ';
    if ((r >> 16) % 5 == 0) out += std::to_string((r >> 24) % 1000);
  }
  out.resize(size);
  return out;
}

inline std::string noise_data(Rng& rng, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const auto v = rng.next();
    std::memcpy(out.data() + i, &v, 8);
  }
  return out;
}

}  // namespace tamrisk::bench
