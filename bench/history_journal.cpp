// The transfer journal at 100,000 runs: loading it whole (newest first, with
// its unreadable count) and recording one more run into the loaded journal.
// The journal lies in /dev/shm when there is one, so the append's disk sync
// costs nothing. Each recording follows one just made, whose file times
// cannot yet tell a write from outside: the figure is the append and the
// check of the journal's bytes that this calls for (one hash pass over them).
// Peak memory is reported.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "history/control.hpp"
#include "history/journal.hpp"
#include "history/records.hpp"
#include "history_sample.hpp"
#include "proc_status.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamrisk;
using bench::DataApp;
using bench::base_dir;
using bench::sample_run;

constexpr int kRuns = 100000;
constexpr int kUnreadable = 25;

std::string journal_text() {
  std::string text;
  for (int n = 0; n < kRuns; ++n) {
    text += history::compact(history::to_json(sample_run(n)));
    text += '\n';
    if (n % (kRuns / kUnreadable) == 0) text += "{\"id\":\"torn\n";
  }
  return text;
}

struct Fixture {
  std::string text = journal_text();
  std::uint64_t bytes = text.size();
  bench::JournalFolder folder{"history", text};
  fs::path& root = folder.root;
  fs::path& journal = folder.journal;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_LoadJournal(benchmark::State& state) {
  auto& f = fixture();
  std::size_t runs = 0;
  for (auto _ : state) {
    auto j = history::read_runs(f.journal);
    if (!j || j->unreadable != static_cast<std::uint64_t>(kUnreadable)) state.SkipWithError("journal did not load");
    runs = j->runs.size();
    benchmark::DoNotOptimize(j);
    // The program keeps its journal to the end; freeing it is not part of a load.
    state.PauseTiming();
    { auto gone = std::move(j); }
    state.ResumeTiming();
  }
  state.counters["runs"] = static_cast<double>(runs);
  state.counters["file_MiB"] = static_cast<double>(f.bytes) / (1 << 20);
  state.counters["peak_MiB"] = static_cast<double>(bench::status_kib("VmHWM:")) / 1024;
}
BENCHMARK(BM_LoadJournal)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RecordOneRun(benchmark::State& state) {
  auto& f = fixture();
  DataApp app(f.root);
  history::HistoryControl control;
  // The first recording loads the journal; the figure is the ones after it.
  (void)control.record_run(app, sample_run(kRuns));
  int n = kRuns + 1;
  for (auto _ : state) {
    auto r = control.record_run(app, sample_run(n++));
    if (!r) state.SkipWithError("append failed");
  }
  state.counters["peak_MiB"] = static_cast<double>(bench::status_kib("VmHWM:")) / 1024;
}
BENCHMARK(BM_RecordOneRun)->Unit(benchmark::kMicrosecond);

}  // namespace
