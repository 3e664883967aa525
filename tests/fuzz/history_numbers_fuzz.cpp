// libFuzzer target: the reader of History/numbers.json. Any bytes read as a
// map of run ids to numbers or as nothing, never a crash; what is read writes
// back to an object that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "history/records.hpp"
#include "history/sync_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrisk::history;
  const auto doc = parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  const auto got = read_numbers(*doc);
  if (!got) return 0;
  tamrisk::Json again = tamrisk::Json::object();
  for (const auto& [id, n] : *got) again[uuid_text(id)] = n;
  const auto back = read_numbers(again);
  if (!back || *back != *got) std::abort();
  return 0;
}
