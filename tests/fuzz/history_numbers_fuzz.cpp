// libFuzzer target: the reader of History/numbers.json. Any bytes read as a
// map of run ids to numbers (empty when they are no object), never a crash;
// what is read writes back to an object that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "history/views.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrisk::history;
  const NumberMap numbers = parse_numbers(std::string_view(reinterpret_cast<const char*>(data), size));
  tamrisk::Json again = tamrisk::Json::object();
  for (const auto& [id, n] : numbers) again[uuid_text(id)] = n;
  if (parse_numbers(again.dump()) != numbers) std::abort();
  return 0;
}
