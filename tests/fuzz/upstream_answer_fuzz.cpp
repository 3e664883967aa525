// libFuzzer target: what the bundled client reads of the upstream App Store
// client's output. Any bytes, taken line by line (a failure may follow a
// progress bar on its line), must give bounded answers and phrases, never a
// crash or a hang; what was typed never survives the masking.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "upstream_text.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrisk::appstore::upstream;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = parse_version(text); v && (v->major < 0 || v->major > 999999)) std::abort();
  (void)lists_command(text, "list-versions");
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view segment = text.substr(start, end - start);
    const Line line = read_line(segment);
    const std::string raw = line.error.value_or(std::string(segment));
    // The line's first bytes as something typed: gone once masked.
    const std::string_view typed = segment.substr(0, 8);
    if (!typed.empty() && typed.find('*') == std::string_view::npos &&
        tamrisk::util::mask_typed(raw, {typed}).find(typed) != std::string::npos)
      std::abort();
    const Family f = family_of(raw);
    for (const auto& phrase : {login_reason(f, true, raw), login_reason(f, false, raw), download_phrase(f, raw),
                               check_phrase(f, raw), reported(raw)}) {
      if (phrase.size() > 4 * kMaxReported + 64 || phrase.find("error=") != std::string::npos) std::abort();
    }
    if (line.object) {
      const auto account = account_answer(*line.object);
      if (!account.is_null() && !account.contains("email")) std::abort();
      const auto versions = versions_answer(*line.object);
      if (!versions.is_null() && versions["externalVersionIdentifiers"].size() > kMaxVersions) std::abort();
      (void)metadata_answer(*line.object, "845");
    }
    start = end + 1;
  }
  return 0;
}
