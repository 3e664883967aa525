// The transfer journal at 100,000 runs: loading it whole (newest first, with
// its unreadable count) and recording one more run into the loaded journal.
// The journal lies in /dev/shm when there is one, so the append's disk sync
// costs nothing and the figure is the append itself. Peak memory is reported.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "history/control.hpp"
#include "history/journal.hpp"
#include "history/records.hpp"
#include "platform/folders.hpp"
#include "proc_status.hpp"
#include "shell/headless_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamrisk;

constexpr int kRuns = 100000;
constexpr int kUnreadable = 25;

class DataApp : public shell::HeadlessApp {
 public:
  explicit DataApp(fs::path dir) : HeadlessApp(nullptr), dir_(std::move(dir)) {}
  std::optional<fs::path> app_data_dir() override { return dir_; }

 private:
  fs::path dir_;
};

history::Run sample_run(int n) {
  history::Run run;
  // Ids that differ only in their last bytes: the hardest case for the id set.
  run.id[13] = static_cast<std::uint8_t>(n >> 16);
  run.id[14] = static_cast<std::uint8_t>(n >> 8);
  run.id[15] = static_cast<std::uint8_t>(n);
  run.started_at = 1700000000000ull + static_cast<std::uint64_t>(n) * 60000;
  run.finished_at = run.started_at + 45000;
  run.outcome = n % 7 == 0 ? "failed" : "ok";
  run.device = {"iPhone16,1", "Телефон Ани", "17.4"};
  run.placeholders = 2;
  run.accounts = {"an***k@mail.ru"};
  for (int i = 0; i < 3; ++i) {
    history::Item item;
    item.bundle_id = "com.vendor" + std::to_string(i) + ".app" + std::to_string(n % 500);
    item.name = "Приложение " + std::to_string(i);
    item.app_store_id = std::to_string(300000000 + i);
    item.version = "5.2." + std::to_string(i);
    item.status = i == 2 && n % 7 == 0 ? "failed" : "installed";
    item.account = "an***k@mail.ru";
    item.from = "src";
    item.size = 120000000;
    item.steps = {{"download", run.started_at + 1000, true, false}, {"install", run.started_at + 9000, true, false}};
    run.items.push_back(std::move(item));
  }
  run.kind = "run";
  run.device_label = "iPhone 15 Pro";
  run.app_version = "0.14.43";
  run.rev = 9;
  run.phone_key = std::string(64, 'a');
  return run;
}

fs::path base_dir() {
  std::error_code ec;
  if (fs::is_directory("/dev/shm", ec)) return "/dev/shm";
  return platform::temp_base_dir();
}

struct Fixture {
  fs::path root;
  fs::path journal;
  std::uint64_t bytes = 0;
  Fixture() {
    root = base_dir() / ("tamrisk-bench-history-" + std::to_string(::getpid()));
    fs::create_directories(root / "History");
    journal = root / "History" / "runs.jsonl";
    std::string text;
    for (int n = 0; n < kRuns; ++n) {
      text += history::compact(history::to_json(sample_run(n)));
      text += '\n';
      if (n % (kRuns / kUnreadable) == 0) text += "{\"id\":\"torn\n";
    }
    bytes = text.size();
    FILE* f = std::fopen(journal.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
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
