// libFuzzer target: the readers of the maker's server answers that the history
// takes in: list pages of runs and attempts, the "numbers" of upload answers,
// and History/sync.json. Any bytes must give runs, numbers or a state, or
// nothing, never a crash or a hang; every run read must pass the journal's
// checks and read back from its journal line as the same run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "history/journal.hpp"
#include "history/restore.hpp"
#include "history/sync_state.hpp"

namespace {

void check(const std::optional<tamrisk::history::Run>& run) {
  using namespace tamrisk::history;
  if (!run) return;
  if (!run->restored || !validate_run(*run)) std::abort();
  auto again = parse_run_line(compact(to_json(*run)));
  if (!again || !(*again == *run)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrisk::history;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)parse_sync_state(bytes);
  auto doc = tamrisk::util::parse_json(bytes, kRecordReading);
  if (!doc) return 0;
  (void)read_numbers(*doc);
  check(parse_server_run(*doc));
  check(parse_server_attempt(*doc));
  if (!doc->is_object()) return 0;
  for (const char* list : {"runs", "attempts"}) {
    const auto it = doc->find(list);
    if (it == doc->end() || !it->is_array()) continue;
    for (const auto& e : *it) {
      check(parse_server_run(e));
      check(parse_server_attempt(e));
    }
  }
  return 0;
}
