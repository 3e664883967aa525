// libFuzzer target: the index of History/runs.jsonl read from the file
// (read_runs), slices side by side. The first byte cuts the work (how small a
// slice, how many threads, how many bytes a read, how long a line may be);
// the rest is the file. Whatever it holds, the index must hold the runs that reading the bytes
// line by line gives, in the same order, with the same unreadable count and
// the same whole runs, and find its file unchanged right after, and changed
// once a byte of it is.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "history/journal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrisk::history;
  if (size == 0) return 0;
  const std::uint8_t knobs = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  ReadLayout layout;
  layout.slice_from = 16 + (knobs & 7) * 48;
  layout.max_threads = 1 + (knobs & 3);
  layout.block = std::size_t(8) << ((knobs >> 3) & 7);
  layout.max_line = (knobs >> 6) == 3 ? kMaxRunLine : std::size_t(128) << (knobs >> 6);

  static const std::string path = "/tmp/tamrisk-fuzz-index-" + std::to_string(::getpid()) + ".jsonl";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  ::close(fd);

  auto got = read_runs(path, layout);
  if (!got) std::abort();
  const Journal expected = parse_runs(bytes, layout.max_line);
  if (got->unreadable != expected.unreadable || got->runs.size() != expected.runs.size() ||
      got->ids.size() != got->runs.size())
    std::abort();
  for (std::size_t i = 0; i < got->runs.size(); ++i)
    if (got->runs[i].id != expected.runs[i].id || got->runs[i].finished_at != expected.runs[i].finished_at)
      std::abort();
  if (got->all() != expected.all()) std::abort();
  if (!journal_current(*got, path)) std::abort();
  // Any byte changed in place, the file as long as before, is told.
  if (!bytes.empty()) {
    std::string changed(bytes);
    changed[(static_cast<std::size_t>(knobs) * 7919) % changed.size()] ^= 0x20;
    const int again = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (again < 0 || ::write(again, changed.data(), changed.size()) != static_cast<ssize_t>(changed.size()))
      std::abort();
    ::close(again);
    if (journal_current(*got, path)) std::abort();
  }
  return 0;
}
