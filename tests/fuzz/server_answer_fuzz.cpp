// libFuzzer target: how the client of the maker's server reads an answer body
// and a Retry-After field. Any bytes give a value or nothing, never a crash,
// a hang or a runaway nesting.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrisk;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto v = server::parse_answer(bytes)) (void)v->dump();
  (void)server::retry_after_seconds({{"Retry-After", std::string(bytes)}});
  (void)server::base64url_decode(bytes);
  return 0;
}
