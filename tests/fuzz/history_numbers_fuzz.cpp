// libFuzzer target: the reader and writer of History/numbers.json. Any bytes
// read as a map of run ids to numbers or as nothing, never a crash; what is
// read is written back as the JSON library writes the same object, byte for
// byte, and reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "history/records.hpp"
#include "history/sync_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrisk::history;
  const auto doc = tamrisk::util::parse_json(std::string_view(reinterpret_cast<const char*>(data), size), kRecordReading);
  if (!doc) return 0;
  const auto got = read_numbers(*doc);
  if (!got) return 0;
  tamrisk::Json again = tamrisk::Json::object();
  for (const auto& [id, n] : *got) again[uuid_text(id)] = n;
  const std::string text = numbers_text(*got);
  if (text != again.dump()) std::abort();
  const auto reread = tamrisk::util::parse_json(text, kRecordReading);
  const auto back = reread ? read_numbers(*reread) : std::nullopt;
  if (!back || *back != *got) std::abort();
  return 0;
}
