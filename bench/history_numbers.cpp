// Saving transfer numbers at 100,000 entries: an answer that adds one number
// rewrites numbers.json whole (through a temporary file, synced; the folder
// lies in /dev/shm when there is one). Beside it in the same run, the floor:
// the same members put into a plain JSON object of the library, dumped and
// written the same way; and the ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "history/control.hpp"
#include "history/sync_state.hpp"
#include "history_sample.hpp"
#include "util/atomic_file.hpp"
#include "util/json_reader.hpp"

namespace {

using namespace tamrisk;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 100'000;

std::string id_text(std::uint64_t n) {
  char text[37];
  std::snprintf(text, sizeof text, "%08llx-1111-4111-8111-%012llx", static_cast<unsigned long long>(n % 0xFFFFFFFF),
                static_cast<unsigned long long>(n * 2654435761u % 0xFFFFFFFFFFFFull));
  return text;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_SaveNumbers(benchmark::State& state) {
  bench::JournalFolder folder("numbers", "");
  bench::DataApp app(folder.root);
  history::HistoryControl control;
  // The first answer brings all but one, read as answers are read.
  std::string first = R"({"numbers":{)";
  for (int n = 0; n < kEntries - 1; ++n)
    first += (n > 0 ? ",\"" : "\"") + id_text(n) + "\":" + std::to_string(n + 1);
  history::save_numbers(app, control, *util::parse_json(first + "}}"));
  if (history::load_numbers(app, control).size() != kEntries - 1) state.SkipWithError("the numbers did not load");

  std::vector<double> save, plain;
  std::uint64_t next = kEntries;
  for (auto _ : state) {
    // One new number per answer, the map at 100,000 entries and more.
    const Json answer{{"numbers", Json{{id_text(next), next}}}};
    ++next;
    auto t = Clock::now();
    history::save_numbers(app, control, answer);
    save.push_back(ms_since(t));

    const auto numbers = history::load_numbers(app, control);
    t = Clock::now();
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [id, n] : numbers) object[history::uuid_text(id)] = n;
    (void)util::write_file_atomic(folder.root / "History" / "plain.json", object.dump(),
                                  {.sync = true, .mode = 0600, .unique_temp = true});
    plain.push_back(ms_since(t));
    state.SetIterationTime(save.back() / 1000);
  }
  const double s = median(save), p = median(plain);
  state.counters["save_ms"] = s;
  state.counters["plain_dump_ms"] = p;
  state.counters["save/plain"] = s / p;
  std::printf("numbers save at %d entries: save %.1f ms | plain JSON dump and write %.1f ms | ratio %.2fx\n",
              kEntries, s, p, s / p);
}
BENCHMARK(BM_SaveNumbers)->Unit(benchmark::kMillisecond)->Iterations(9)->UseManualTime();

}  // namespace
