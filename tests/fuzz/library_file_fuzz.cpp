// libFuzzer target: the reader of library.json. Any bytes must give a library
// or a failure text, never a crash or a hang; a library that reads must write
// back to a text that reads as the same library.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "library/library.hpp"
#include "library/library_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrisk::library;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto first = parse_file(bytes, "/fuzz/Library/library.json");
  if (!first) return 0;
  const std::string text = encode_file(*first);
  auto second = parse_file(text, "/fuzz/Library/library.json");
  if (!second || !(*second == *first) || encode_file(*second) != text) std::abort();
  // The merge keeps any stored list within its bound, in order.
  for (auto& app : first->apps) {
    auto list = app.versions;
    merge_versions(list, app.versions);
    if (list.size() > kMaxVersions) std::abort();
    for (std::size_t i = 1; i < list.size(); ++i)
      if (cmp_numeric_desc(list[i], list[i - 1])) std::abort();
  }
  return 0;
}
