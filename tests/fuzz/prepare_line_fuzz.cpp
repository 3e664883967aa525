// libFuzzer target: the lines of the client's "prepare" run. Any line must be
// read as one of the four kinds, never a crash or a hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <unistd.h>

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

  // The same bytes as a whole output read line by line (a pipe holds them all).
  int fds[2];
  if (size > 60000 || ::pipe(fds) != 0) return 0;
  if (::write(fds[1], data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fds[1]);
  LineReader reader(fds[0], std::chrono::milliseconds(1000));
  std::string text;
  std::size_t lines = 0;
  while (reader.read_line_trimmed(text) == LineReader::Read::line) {
    if (++lines > size + 1) std::abort();
    (void)parse_prepare_line(text);
  }
  ::close(fds[0]);
  return 0;
}
