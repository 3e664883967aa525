// The history page at 100,000 runs (TAMRISK_BENCH_HISTORY_RUNS sets another
// count, 1,000,000 by hand): the first `history_transfers` page of a fresh
// process, measured in a child process of its own, beside a fast parser's own
// pass over the same file (simdjson's DOM, one thread, every line), the
// project's strict reader's pass (nlohmann), and Python's json.loads of every
// line. Peak memory of the fresh process is set against half the journal's
// size; its resident memory once the page is answered shows what it keeps.
// A generator writes the journal; nothing large is committed.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "history/control.hpp"
#include "history/journal.hpp"
#include "history/records.hpp"
#include "history/views.hpp"
#include "history_sample.hpp"
#include "proc_status.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamrisk;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kMoscow = -180;

int run_count() {
  const char* env = std::getenv("TAMRISK_BENCH_HISTORY_RUNS");
  return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 100000;
}

void write_journal(const fs::path& path, int runs) {
  std::ofstream out(path, std::ios::binary);
  for (int n = 0; n < runs; ++n) out << history::compact(history::to_json(bench::phone_run(n))) << '\n';
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Calls `pass` for every line of the file, read a block at a time.
template <class F>
void each_line(const fs::path& path, F&& pass) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) pass(line);
}

double simdjson_pass(const fs::path& path) {
  simdjson::dom::parser parser;
  std::size_t ok = 0;
  const auto t = Clock::now();
  each_line(path, [&](const std::string& line) {
    auto doc = parser.parse(line);
    if (!doc.error()) ++ok;
  });
  const double ms = ms_since(t);
  benchmark::DoNotOptimize(ok);
  return ms;
}

double nlohmann_pass(const fs::path& path) {
  std::size_t ok = 0;
  const auto t = Clock::now();
  each_line(path, [&](const std::string& line) { ok += history::parse_strict(line).has_value(); });
  const double ms = ms_since(t);
  benchmark::DoNotOptimize(ok);
  return ms;
}

double python_pass(const fs::path& path) {
  const std::string cmd =
      "python3 -c 'import json,sys,time\n"
      "t=time.perf_counter()\n"
      "for l in open(sys.argv[1],\"rb\"):\n"
      "    if l.strip(): json.loads(l)\n"
      "print((time.perf_counter()-t)*1000)' '" +
      path.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  double ms = -1;
  if (std::fscanf(p, "%lf", &ms) != 1) ms = -1;
  ::pclose(p);
  return ms;
}

struct FreshPage {
  double ms = -1;
  double peak_mib = -1;
  double rss_before_mib = -1;
  double rss_after_mib = -1;
  std::size_t transfers = 0;
};

// The first page in a new process: the journal unread, the numbers unread.
FreshPage fresh_first_page(const fs::path& root) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    FreshPage r;
    r.rss_before_mib = bench::status_kib("VmRSS:") / 1024.0;
    bench::DataApp app(root);
    history::HistoryControl control;
    history::TransferQuery query;
    query.limit = 20;
    query.tz_offset = kMoscow;
    const auto t = Clock::now();
    {
      auto page = history::transfers(app, control, query);
      r.ms = ms_since(t);
      if (page) r.transfers = page.value()["transfers"].size();
    }
    // What stays once the page is answered: the journal's index.
    r.peak_mib = bench::status_kib("VmHWM:") / 1024.0;
    r.rss_after_mib = bench::status_kib("VmRSS:") / 1024.0;
    (void)!::write(fds[1], &r, sizeof r);
    ::_exit(0);
  }
  ::close(fds[1]);
  FreshPage r;
  if (::read(fds[0], &r, sizeof r) != sizeof r) r = {};
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_FirstPageAgainstParsers(benchmark::State& state) {
  const int runs = run_count();
  bench::JournalFolder folder("first-page", "");
  write_journal(folder.journal, runs);
  const double journal_mib = static_cast<double>(fs::file_size(folder.journal)) / (1 << 20);
  std::vector<double> page, floor, own, python, peak, after;
  FreshPage last;
  for (auto _ : state) {
    last = fresh_first_page(folder.root);
    if (last.transfers != 20) state.SkipWithError("the first page did not come");
    page.push_back(last.ms);
    peak.push_back(last.peak_mib);
    after.push_back(last.rss_after_mib);
    floor.push_back(simdjson_pass(folder.journal));
    own.push_back(nlohmann_pass(folder.journal));
    python.push_back(python_pass(folder.journal));
    state.SetIterationTime(last.ms / 1000);
  }
  const double p = median(page), f = median(floor), o = median(own), py = median(python);
  state.counters["runs"] = runs;
  state.counters["journal_MiB"] = journal_mib;
  state.counters["page_ms"] = p;
  state.counters["simdjson_ms"] = f;
  state.counters["page/simdjson"] = p / f;
  state.counters["python_ms"] = py;
  state.counters["page/python"] = p / py;
  state.counters["nlohmann_ms"] = o;
  state.counters["nlohmann/simdjson"] = o / f;
  state.counters["peak_MiB"] = median(peak);
  state.counters["half_journal_MiB"] = journal_mib / 2;
  state.counters["peak/half_journal"] = median(peak) / (journal_mib / 2);
  state.counters["rss_before_MiB"] = last.rss_before_mib;
  state.counters["rss_after_MiB"] = median(after);
  std::printf("history first page, %d runs, %.0f MiB journal: page %.0f ms | simdjson pass %.0f ms (%.2fx) | "
              "python json.loads %.0f ms (%.2fx) | nlohmann pass %.0f ms (%.2fx of simdjson) | peak %.0f MiB vs half "
              "the journal %.0f MiB (%.2fx) | resident before %.0f, after the page %.0f MiB\n",
              runs, journal_mib, p, f, p / f, py, p / py, o, o / f, median(peak), journal_mib / 2,
              median(peak) / (journal_mib / 2), last.rss_before_mib, median(after));
}
BENCHMARK(BM_FirstPageAgainstParsers)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace
