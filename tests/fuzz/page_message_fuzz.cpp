// libFuzzer target: the window's reading of a page message. Any bytes must
// give a JSON object or nothing, never a crash or a hang; only a message that
// begins with the token opens, and what opens is an object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/bridge_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrisk::shell;
  constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const std::string_view token : {kToken, std::string_view("0")}) {
    const auto opened = open_page_message(bytes, token);
    if (!opened) continue;
    if (bytes.substr(0, token.size()) != token || !opened->is_object()) std::abort();
  }
  return 0;
}
