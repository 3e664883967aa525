// The history views over a journal of 100,000 runs: the first page of the
// transfer list and a month's calendar, warm (the journal already in memory)
// and cold (the journal loaded by the call). Three phones take turns, one run
// every 30 minutes, so about 6,000 transfers of 16 runs; one run in 50 was
// blocked. A search that must summarise every transfer is shown beside them.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "history/control.hpp"
#include "history/journal.hpp"
#include "history/views.hpp"
#include "history_sample.hpp"
#include "proc_status.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamrisk;

constexpr int kRuns = 100000;
constexpr std::int32_t kMoscow = -180;

// The journal's lines; `last_month` gets the month of its latest run.
std::string journal_text(std::string& last_month) {
  std::string text;
  std::uint64_t last = 0;
  for (int n = 0; n < kRuns; ++n) {
    const history::Run run = bench::phone_run(n);
    last = run.started_at;
    text += history::compact(history::to_json(run));
    text += '\n';
  }
  last_month = history::local_day(last, kMoscow).substr(0, 7);
  return text;
}

struct Fixture {
  std::string last_month;
  bench::JournalFolder folder{"views", journal_text(last_month)};
  fs::path& root = folder.root;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

template <class Call>
void run_view(benchmark::State& state, bool cold, Call&& call) {
  auto& f = fixture();
  bench::DataApp app(f.root);
  history::HistoryControl control;
  if (!call(app, control)) state.SkipWithError("the view failed");
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      control.journal.reset();
      state.ResumeTiming();
    }
    auto answer = call(app, control);
    if (!answer) state.SkipWithError("the view failed");
    benchmark::DoNotOptimize(answer);
  }
  state.counters["transfers"] = static_cast<double>(
      history::select_runs(*control.journal, {}, kMoscow, 0).groups.size());
  state.counters["peak_MiB"] = static_cast<double>(bench::status_kib("VmHWM:")) / 1024;
}

history::TransferQuery first_page(std::string q = "") {
  history::TransferQuery query;
  query.limit = 20;
  query.tz_offset = kMoscow;
  query.q = std::move(q);
  return query;
}

void BM_TransfersFirstPage(benchmark::State& state) {
  run_view(state, state.range(0) != 0, [](auto& app, auto& control) {
    return history::transfers(app, control, first_page());
  });
}
BENCHMARK(BM_TransfersFirstPage)->ArgName("cold")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Calendar(benchmark::State& state) {
  run_view(state, state.range(0) != 0, [](auto& app, auto& control) {
    return history::calendar(app, control, fixture().last_month, kMoscow);
  });
}
BENCHMARK(BM_Calendar)->ArgName("cold")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_TransfersSearchEveryTransfer(benchmark::State& state) {
  run_view(state, false, [](auto& app, auto& control) {
    return history::transfers(app, control, first_page("приложение 2"));
  });
}
BENCHMARK(BM_TransfersSearchEveryTransfer)->Unit(benchmark::kMillisecond);

}  // namespace
