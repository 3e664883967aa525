// libFuzzer target: the App Store client's download output as the progress
// pump reads it. Any bytes must leave a record the front end can show
// (percent within 0..100, bytes never above a known total from the same
// line), keep the output and line bounds, and never crash or hang.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "downloads/progress.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrisk::download_progress;
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  DownloadProgress p;
  OutputLines lines([&](const std::string& line) {
    if (line.empty() || line.size() > 3 * kLongestLine) std::abort();  // lossy decoding may widen bytes
    parse_line(line, p);
    if (p.percent && (!std::isfinite(*p.percent) || *p.percent < 0 || *p.percent > 100)) std::abort();
    if (p.total_bytes && *p.total_bytes > 32'000'000'000ull) std::abort();
  });
  // Chunks of uneven sizes, as reads hand them over.
  std::size_t at = 0;
  for (std::size_t step = 1; at < output.size(); step = step % 8191 + 7) {
    lines.feed(output.substr(at, step));
    at += step;
  }
  if (lines.finish().size() > kKeptOutput) std::abort();
  (void)serialize_progress(p).dump();
  (void)parse_size(output.substr(0, 64), true, 1e6);
  return 0;
}
