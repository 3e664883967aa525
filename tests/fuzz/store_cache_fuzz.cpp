// libFuzzer target: the readers of store-availability.json. Any bytes must give
// records or nothing, never a crash or a hang; the quick reader, where it takes
// a text, must agree with the general one; records that read must write back
// to a text that reads as the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "downloads/availability.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrisk::store;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto plain = detail::read_plain_cache_file(bytes);
  const auto first = detail::read_cache_file_general(bytes);
  if (plain && plain != first) std::abort();
  if (!first) return 0;
  const std::string text = encode_cache_file(*first);
  const auto second = parse_cache_file(text);
  if (!second || *second != *first || encode_cache_file(*second) != text) std::abort();
  return 0;
}
