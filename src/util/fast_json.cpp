#include "util/fast_json.hpp"

#include <algorithm>

namespace tamrisk::util {

FastJsonReader::FastJsonReader(std::size_t max_depth) : max_depth_(max_depth) {}

std::optional<FastJson> FastJsonReader::read_padded(std::string_view text) {
  // The parser grows, doubling, to the longest document it met; the depth
  // bound stays.
  if (parser_.capacity() < text.size() || parser_.max_depth() != max_depth_) {
    std::size_t capacity = std::max<std::size_t>(parser_.capacity(), 64 * 1024);
    while (capacity < text.size()) capacity *= 2;
    if (parser_.allocate(capacity, max_depth_)) return std::nullopt;
  }
  auto doc = parser_.parse(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), false);
  if (doc.error()) return std::nullopt;
  return doc.value_unsafe();
}

void FastJsonReader::release() {
  if (parser_.capacity() > 64 * 1024) parser_ = simdjson::dom::parser();
  std::string().swap(copy_);
}

std::optional<FastJson> FastJsonReader::read(std::string_view text) {
  copy_.reserve(text.size() + kFastJsonPadding);
  copy_.assign(text);
  copy_.append(kFastJsonPadding, ' ');
  return read_padded(std::string_view(copy_.data(), text.size()));
}

}  // namespace tamrisk::util
