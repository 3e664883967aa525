#include "shell/assets.hpp"

#include <brotli/decode.h>

namespace tamrisk::shell::assets {

const Asset* find(std::string_view path) {
  for (const auto& a : table())
    if (a.path == path) return &a;
  return nullptr;
}

std::optional<std::string> decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  std::size_t size = out.size();
  const auto r = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                         reinterpret_cast<uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) return std::nullopt;
  return out;
}

}  // namespace tamrisk::shell::assets
