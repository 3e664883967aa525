// libFuzzer target: the reader of History/numbers.json. Any bytes read as a
// map of run ids to numbers, never a crash; what is read writes back to an
// object that reads the same, without fault.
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
  const NumbersRead got = read_numbers(*doc);
  tamrisk::Json again = tamrisk::Json::object();
  for (const auto& [id, n] : got.numbers) again[uuid_text(id)] = n;
  const NumbersRead back = read_numbers(again);
  if (back.faulty || back.numbers != got.numbers) std::abort();
  return 0;
}
