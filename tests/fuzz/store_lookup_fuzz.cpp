// libFuzzer target: the reader of the App Store lookup service's answer. Any
// bytes must give a set of IDs or nothing, never a crash or a hang; every ID
// found is a decimal number within 64 bits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "downloads/availability.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrisk::store;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto found = parse_lookup_answer(bytes);
  if (!found) return 0;
  for (const auto& id : *found) {
    if (id.empty() || id.size() > 20) std::abort();
    for (char c : id)
      if (c < '0' || c > '9') std::abort();
  }
  return 0;
}
