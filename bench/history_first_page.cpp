// The history page at a long-time user's scale: the first `history_transfers`
// page of a fresh process, measured in a child process of its own, beside one
// pass of a fast parser over the same file (simdjson's DOM, one thread, every
// line) measured in the same run; then both again held to one processor.
// Peak memory of the fresh process (its highest resident size) is set against
// half the journal's size. The cost of the kept journal's bytes check (the
// hashing of every byte read) is shown beside.
//
// Three journals, each generated once beside the benchmark program and kept
// there (354 MiB, 354 MiB and 3.5 GiB):
//   user/100000      ten applications a run, four Apple IDs whose
//                    fingerprints repeat, 400 phones, Cyrillic names, days
//                    spread over six years, lines of 3.7 KB on average;
//   distinct/100000  the same with every fingerprint its own (a journal
//                    restored from many accounts);
//   user/1000000     the first shape at a million runs.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "history/control.hpp"
#include "history/journal.hpp"
#include "history/records.hpp"
#include "history/views.hpp"
#include "history_sample.hpp"
#include "platform/process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamrisk;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kMoscow = -180;
constexpr std::uint64_t kSixYearsMs = 6ull * 365 * 86'400'000;
constexpr int kPhones = 400;
constexpr int kItemsPerRun = 10;

// Deterministic numbers per run, so the journal can be written in parallel.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

std::string hex_of(std::uint64_t seed, std::size_t digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  Rng rng{seed};
  std::string out;
  while (out.size() < digits) {
    std::uint64_t v = rng.next();
    for (int i = 0; i < 16 && out.size() < digits; ++i, v >>= 4) out.push_back(kHex[v & 15]);
  }
  return out;
}

const std::vector<std::string>& app_names() {
  static const std::vector<std::string> names = [] {
    const char* first[] = {"Яндекс", "Мой",      "Умный",   "Быстрый", "Городской", "Семейный", "Детский", "Честный",
                           "Лёгкий", "Домашний", "Сбер",    "Новый",   "Личный",    "Тёплый",   "Большой"};
    const char* second[] = {"Карты",    "Почта",   "Музыка",   "Погода",  "Заметки",   "Банк",    "Такси",
                            "Доставка", "Кинотеатр", "Книги",  "Новости", "Фотоальбом", "Переводчик", "Календарь",
                            "Здоровье", "Фитнес",  "Рецепты",  "Шахматы", "Радио",     "Маркет"};
    std::vector<std::string> out;
    for (const char* a : first)
      for (const char* b : second) out.push_back(std::string(a) + " " + b);
    return out;  // 300 applications
  }();
  return names;
}

struct Account {
  std::string mask, fp;
};

const std::vector<Account>& accounts() {
  static const std::vector<Account> list = {{"an***a@mail.ru", hex_of(101, 32)},
                                            {"se***i@yandex.ru", hex_of(102, 32)},
                                            {"ol***a@gmail.com", hex_of(103, 32)},
                                            {"dm***y@icloud.com", hex_of(104, 32)}};
  return list;
}

// Run `n` of `runs`: a phone of 400, ten applications of 300, the phone's own
// Apple ID and now and then another's; one run in 40 blocked at the sign-in,
// one in 9 with a failed application.
history::Run user_run(std::uint64_t n, std::uint64_t runs, bool distinct_fps) {
  static const char* kModels[] = {"iPhone12,1", "iPhone13,2", "iPhone14,5", "iPhone15,2", "iPhone16,1", "iPhone17,3"};
  static const char* kLabels[] = {"iPhone 11", "iPhone 12", "iPhone 13", "iPhone 14 Pro", "iPhone 15 Pro", "iPhone 16"};
  static const char* kOwners[] = {"Ани", "Сергея", "Ольги", "Дмитрия", "Мамы", "Папы", "Бабушки", "Кати"};
  Rng rng{n * 0x2545F4914F6CDD1Dull + 7};
  const std::uint64_t phone = (rng.below(kPhones) * rng.below(kPhones)) / kPhones;  // a few phones are busier
  const auto& acc = accounts();
  const Account& own = acc[phone % acc.size()];

  history::Run run;
  const std::string id = hex_of(n * 31 + 5, 32);
  run.id = *history::parse_uuid(id);
  run.started_at = 1'560'000'000'000ull + n * (kSixYearsMs / runs) + rng.below(600'000);
  run.finished_at = run.started_at + 60'000 + rng.below(1'800'000);
  run.device = {kModels[phone % 6], "Телефон " + std::string(kOwners[phone % 8]), "17." + std::to_string(phone % 6)};
  run.placeholders = static_cast<std::uint32_t>(rng.below(4));
  run.device_label = kLabels[phone % 6];
  run.source = history::DeviceRef{kModels[(phone + 2) % 6], kLabels[(phone + 2) % 6]};
  run.app_version = "0.14.43";
  run.rev = static_cast<std::uint32_t>(3 + rng.below(40));
  run.phone_key = hex_of(phone + 1'000'000, 64);
  const bool blocked = n % 40 == 7;
  run.kind = blocked ? "blocked" : "run";
  if (blocked) {
    run.stage = "login";
    run.reason_code = "login_failed";
    run.reason = "Не удалось войти в Apple ID: неверный пароль.";
  }
  if (n % 10 == 0)
    run.login_trail = {{"window_open", run.started_at + 1000}, {"password_sent", run.started_at + 9000},
                       {"signed_in", run.started_at + 15000}};
  const auto& names = app_names();
  const std::uint64_t first_app = rng.below(names.size());
  bool failed = false;
  for (int i = 0; i < kItemsPerRun; ++i) {
    const std::uint64_t app = (first_app + static_cast<std::uint64_t>(i) * 7) % names.size();
    const Account& buyer = rng.below(6) == 0 ? acc[rng.below(acc.size())] : own;
    history::Item item;
    item.bundle_id = "ru.vendor" + std::to_string(app % 40) + ".app" + std::to_string(app);
    item.name = names[app];
    item.app_store_id = std::to_string(1'000'000'000 + app * 7919);
    item.version = std::to_string(1 + app % 9) + "." + std::to_string(rng.below(30)) + "." + std::to_string(rng.below(9));
    const bool fails = !blocked && rng.below(90) == 0;
    failed = failed || fails;
    item.status = blocked ? "cancelled" : fails ? "failed" : "installed";
    if (fails) item.reason = "Не удалось установить приложение: на iPhone недостаточно места.";
    item.account = own.mask;
    if (app % 5 == 0) item.icon = hex_of(app + 5'000'000, 64);
    item.from = i % 5 == 4 ? "lib" : "src";
    item.buy = history::Account{buyer.mask, distinct_fps ? hex_of(n * 100 + static_cast<std::uint64_t>(i) * 2 + 1, 32)
                                                         : buyer.fp};
    if (i % 5 == 0)
      item.use = history::Account{own.mask, distinct_fps ? hex_of(n * 100 + static_cast<std::uint64_t>(i) * 2 + 2, 32)
                                                       : own.fp};
    if (fails) {
      const std::uint64_t at = run.started_at + 20'000 + static_cast<std::uint64_t>(i) * 40'000;
      item.steps = {{"download", at, true, false}, {"install", at + 35'000, false, false}};
      item.error_code = "install_failed";
    }
    run.items.push_back(std::move(item));
  }
  run.accounts = {own.mask};
  run.outcome = blocked ? "skipped" : failed ? "failed" : "ok";
  return run;
}

struct Case {
  const char* name;
  std::uint64_t runs;
  bool distinct_fps;
};

// The application-data folder of a case beside the benchmark program; its
// journal is written once (in a child process, so the generator's memory
// never counts here) and kept for later runs.
fs::path case_root(const Case& c) {
  const auto exe = platform::current_executable();
  const fs::path dir = exe ? exe->parent_path() : fs::temp_directory_path();
  const fs::path root = dir / ("history-" + std::string(c.name) + "-" + std::to_string(c.runs));
  const fs::path journal = root / "History" / "runs.jsonl";
  std::error_code ec;
  if (fs::exists(journal, ec)) return root;
  fs::create_directories(journal.parent_path());
  const pid_t pid = ::fork();
  if (pid == 0) {
    const fs::path partial = fs::path(journal).concat(".partial");
    std::ofstream out(partial, std::ios::binary);
    constexpr std::uint64_t kBatch = 20'000;
    for (std::uint64_t from = 0; from < c.runs;) {
      std::vector<std::future<std::string>> batch;
      for (int t = 0; t < 8 && from < c.runs; ++t, from += kBatch) {
        batch.push_back(std::async(std::launch::async, [&c, from] {
          std::string text;
          for (std::uint64_t n = from; n < std::min(from + kBatch, c.runs); ++n) {
            text += history::compact(history::to_json(user_run(n, c.runs, c.distinct_fps)));
            text += '\n';
          }
          return text;
        }));
      }
      for (auto& f : batch) out << f.get();
    }
    out.close();
    std::error_code renamed;
    fs::rename(partial, journal, renamed);
    std::_Exit(out && !renamed ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the benchmark journal could not be generated");
  return root;
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// simdjson's DOM over every line, one thread, the lines read as a program
// reading a journal would.
double simdjson_pass(const fs::path& path) {
  simdjson::dom::parser parser;
  std::size_t ok = 0;
  const auto t = Clock::now();
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto doc = parser.parse(line);
    if (!doc.error()) ++ok;
  }
  const double ms = ms_since(t);
  benchmark::DoNotOptimize(ok);
  return ms;
}

struct FreshPage {
  double ms = -1;
  double peak_mib = -1;
  std::size_t transfers = 0;
};

// Runs `work` in a child process, held to processor `cpu` unless it is -1,
// and answers what it reported; `usage` receives the child's resource use.
template <class T, class F>
T in_child(int cpu, F&& work, rusage* usage = nullptr) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (cpu >= 0) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(1);
    }
    const T r = work();
    (void)!::write(fds[1], &r, sizeof r);
    ::_exit(0);
  }
  ::close(fds[1]);
  T r{};
  if (::read(fds[0], &r, sizeof r) != sizeof r) r = {};
  ::close(fds[0]);
  int status = 0;
  rusage own{};
  ::wait4(child, &status, 0, usage ? usage : &own);
  return r;
}

// The first page in a new process: the journal unread, the numbers unread.
// The peak is the child's highest resident size as the kernel counted it.
FreshPage fresh_first_page(const fs::path& root, int cpu) {
  rusage usage{};
  FreshPage r = in_child<FreshPage>(
      cpu,
      [&root] {
        FreshPage page;
        bench::DataApp app(root);
        history::HistoryControl control;
        history::TransferQuery query;
        query.limit = 20;
        query.tz_offset = kMoscow;
        const auto t = Clock::now();
        auto answer = history::transfers(app, control, query);
        page.ms = ms_since(t);
        if (answer) page.transfers = answer.value()["transfers"].size();
        return page;
      },
      &usage);
  r.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return r;
}

// What the kept journal's check adds to reading it: hashing every byte as it
// is read (one thread; the page spreads it over its threads).
double hashing_pass(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string block(std::size_t(256) << 10, '\0');
  double ms = 0;
  std::uint64_t sum = 0;
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    const auto t = Clock::now();
    sum += history::journal_bytes_hash(std::string_view(block.data(), static_cast<std::size_t>(in.gcount())));
    ms += ms_since(t);
  }
  benchmark::DoNotOptimize(sum);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double load_average() {
  double load[1] = {-1};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The processor the one-processor figures are held to: the last this process
// may use (the first ones take most interrupts).
int one_processor() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  int last = 0;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) last = i;
  return last;
}

void BM_FirstPage(benchmark::State& state, Case c) {
  const fs::path root = case_root(c);
  const fs::path journal = root / "History" / "runs.jsonl";
  const double journal_mib = static_cast<double>(fs::file_size(journal)) / (1 << 20);
  const int cpu = one_processor();
  struct Figures {
    std::vector<double> page, floor, peak;
  } all, one;
  std::vector<double> hashing;
  for (auto _ : state) {
    // The parser's pass first, so both find the file in the page cache.
    all.floor.push_back(simdjson_pass(journal));
    const FreshPage fresh = fresh_first_page(root, -1);
    if (fresh.transfers != 20) state.SkipWithError("the first page did not come");
    all.page.push_back(fresh.ms);
    all.peak.push_back(fresh.peak_mib);
    state.SetIterationTime(fresh.ms / 1000);
    // The same with the program and the parser's pass held to one processor.
    one.floor.push_back(in_child<double>(cpu, [&journal] { return simdjson_pass(journal); }));
    const FreshPage held = fresh_first_page(root, cpu);
    if (held.transfers != 20) state.SkipWithError("the first page did not come on one processor");
    one.page.push_back(held.ms);
    one.peak.push_back(held.peak_mib);
    hashing.push_back(hashing_pass(journal));
  }
  auto report = [&](const char* where, const Figures& f, const char* key) {
    const double p = median(f.page), fl = median(f.floor), m = median(f.peak);
    state.counters[std::string(key) + "page_ms"] = p;
    state.counters[std::string(key) + "simdjson_ms"] = fl;
    state.counters[std::string(key) + "page/simdjson"] = p / fl;
    state.counters[std::string(key) + "peak_MiB"] = m;
    state.counters[std::string(key) + "peak/half_journal"] = m / (journal_mib / 2);
    std::printf("history first page, %s, %llu runs, %.0f MiB journal, %s: page %.0f ms | simdjson pass %.0f ms | "
                "ratio %.2fx | peak %.0f MiB vs half the journal %.0f MiB (%.2fx) | load average %.1f on %ld "
                "processors\n",
                c.name, static_cast<unsigned long long>(c.runs), journal_mib, where, p, fl, p / fl, m,
                journal_mib / 2, m / (journal_mib / 2), load_average(), ::sysconf(_SC_NPROCESSORS_ONLN));
  };
  state.counters["runs"] = static_cast<double>(c.runs);
  state.counters["journal_MiB"] = journal_mib;
  report("all processors", all, "");
  const std::string held_to = "held to processor " + std::to_string(cpu);
  report(held_to.c_str(), one, "one_");
  const double h = median(hashing);
  state.counters["bytes_check_ms"] = h;
  std::printf("history first page, %s: the kept journal's bytes check hashes the journal in %.0f ms on one "
              "processor (%.1f %% of the page held to one processor)\n",
              c.name, h, 100 * h / median(one.page));
}
BENCHMARK_CAPTURE(BM_FirstPage, user_100k, Case{"user", 100'000, false})
    ->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK_CAPTURE(BM_FirstPage, distinct_fp_100k, Case{"distinct", 100'000, true})
    ->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK_CAPTURE(BM_FirstPage, user_1m, Case{"user", 1'000'000, false})
    ->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace
