// libFuzzer target: the readers of the App Store client's answers to version
// and purchase checks. Any bytes must give a verdict, never a crash or a hang;
// only an available version carries a display version, and that one is
// trimmed, 1 to 64 characters, without control characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "downloads/version_checks.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrisk;
  using Kind = downloads::CheckVerdict::Kind;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (bool success : {true, false}) {
    if (downloads::parse_version_list(success, bytes).kind == Kind::cancelled) std::abort();
    const auto v = downloads::parse_version_check(success, bytes);
    if (v.verdict.kind == Kind::cancelled) std::abort();
    if (v.version.has_value() != (v.verdict.kind == Kind::available)) std::abort();
    if (!v.version) continue;
    if (v.version->empty() || util::trim_white_space(*v.version).size() != v.version->size()) std::abort();
    std::size_t chars = 0;
    util::for_each_code_point(*v.version, [&](char32_t cp) {
      if (util::is_control(cp)) std::abort();
      return ++chars <= 64 || (std::abort(), false);
    });
  }
  return 0;
}
