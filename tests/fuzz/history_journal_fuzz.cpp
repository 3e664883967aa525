// libFuzzer target: the reader of History/runs.jsonl. Any bytes must load as
// a journal (runs and an unreadable count), never crash or hang; every run
// that loads must write back to a line that reads as the same run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "history/journal.hpp"
#include "history/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrisk::history;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Journal journal = parse_runs(bytes);
  if (journal.runs.size() != journal.ids.size()) std::abort();
  const std::vector<Run> runs = journal.all();
  if (runs.size() != journal.runs.size()) std::abort();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Run& run = runs[i];
    if (i > 0 && runs[i - 1].finished_at < run.finished_at) std::abort();
    auto again = parse_run_line(compact(to_json(run)));
    if (!again || !(*again == run)) std::abort();
  }
  return 0;
}
