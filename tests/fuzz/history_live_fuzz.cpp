// libFuzzer target: the reader of History/live/<id>.json. Any bytes must give
// an attempt or nothing, never a crash or a hang; an attempt that reads must
// write back to a text that reads as the same attempt.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "history/live.hpp"
#include "history/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrisk::history;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto live = parse_live(bytes);
  if (!live) return 0;
  const std::string text = compact(to_json(*live));
  auto again = parse_live(text);
  if (!again || compact(to_json(*again)) != text) std::abort();
  return 0;
}
