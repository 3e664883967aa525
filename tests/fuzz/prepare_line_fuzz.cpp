// libFuzzer target: the lines of the client's "prepare" run. Any line must be
// read as one of the four kinds, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "account/login_prepare.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrisk::login_prepare;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const PrepareLine p = parse_prepare_line(line);
  if (p.kind != PrepareLine::Kind::error && !p.error.empty()) std::abort();
  if (p.kind != PrepareLine::Kind::progress && (p.done != 0 || p.total != 0)) std::abort();
  PrepareStatus s;
  s.reason = p.error;
  (void)s.to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return 0;
}
