// list_apps on phone answers of 400 and 4,000 applications (decoding, the
// sort and the attribution: read_app_list, all the command does after the
// child run), against libplist's own parse of the same answer, measured in the
// same run: rounds that time both in turn, medians of the rounds. The binary
// answer is the pair the goal is set on (list within 2x the parse); the XML
// the read-apps child prints is measured the same way beside it. Also the
// peak memory one listing adds, and plistutil turning the answer into XML.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "proc_status.hpp"
#include "devices/app_list.hpp"
#include "platform/plist.hpp"
#include "support/bplist_builder.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using tamrisk::test::plist_binary;

// 400 applications as a phone lists them: keyed by bundle identifier, store
// metadata as binary property lists inside data values, a few Apple IDs,
// some placeholders.
struct Fixture {
  std::string bytes;  // binary
  std::string xml;
  fs::path file;
  explicit Fixture(int apps) {
    tamrisk::platform::PlistPtr root(plist_new_dict());
    for (int i = 0; i < apps; ++i) {
      const std::string id = "com.vendor" + std::to_string(i % 37) + ".app" + std::to_string(i);
      plist_t app = plist_new_dict();
      plist_dict_set_item(app, "CFBundleIdentifier", plist_new_string(id.c_str()));
      const std::string display = std::string(i % 3 ? "Приложение " : "App ") + std::to_string(apps - i);
      plist_dict_set_item(app, "CFBundleDisplayName", plist_new_string(display.c_str()));
      plist_dict_set_item(app, "CFBundleName", plist_new_string(("App" + std::to_string(i)).c_str()));
      plist_dict_set_item(app, "CFBundleShortVersionString", plist_new_string(("1." + std::to_string(i % 20)).c_str()));
      plist_dict_set_item(app, "ApplicationType", plist_new_string(i % 10 == 0 ? "Placeholder" : "User"));
      plist_dict_set_item(app, "IsPlaceholder", plist_new_bool(i % 10 == 0));
      plist_dict_set_item(app, "IsDemotedApp", plist_new_bool(i % 25 == 0));
      plist_dict_set_item(app, "Path", plist_new_string(("/private/var/containers/Bundle/Application/" + id).c_str()));
      plist_dict_set_item(app, "SignerIdentity", plist_new_string("Apple iPhone OS Application Signing"));
      plist_t md = plist_new_dict();
      plist_dict_set_item(md, "itemId", plist_new_uint(300000000 + i));
      plist_dict_set_item(md, "bundleShortVersionString", plist_new_string(("1." + std::to_string(i % 20)).c_str()));
      plist_dict_set_item(md, "softwareVersionExternalIdentifier", plist_new_uint(800000000 + i));
      plist_dict_set_item(md, "storefrontCountryCode", plist_new_string(i % 4 ? "RU" : "US"));
      plist_dict_set_item(md, "s", plist_new_uint(143469));
      const int account = i % 3;
      plist_dict_set_item(md, "DSPersonID", plist_new_uint(1000 + account));
      if (i % 2) plist_dict_set_item(md, "apple-id", plist_new_string(("Owner" + std::to_string(account) + "@Example.com").c_str()));
      plist_t info = plist_new_dict();
      plist_t account_info = plist_new_dict();
      plist_dict_set_item(account_info, "DSPersonID", plist_new_uint(1000 + account));
      plist_dict_set_item(account_info, "AppleID", plist_new_string(("owner" + std::to_string(account) + "@example.com").c_str()));
      plist_dict_set_item(info, "accountInfo", account_info);
      plist_dict_set_item(md, "com.apple.iTunesStore.downloadInfo", info);
      const std::string md_bin = plist_binary(md);
      plist_free(md);
      plist_dict_set_item(app, "iTunesMetadata", plist_new_data(md_bin.data(), md_bin.size()));
      plist_dict_set_item(root.get(), id.c_str(), app);
    }
    bytes = plist_binary(root.get());
    xml = tamrisk::platform::plist_to_xml_text(root.get());
    char tmpl[] = "/tmp/tamrisk-bench-apps-XXXXXX";
    const int fd = ::mkstemp(tmpl);
    file = tmpl;
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fd);
  }
  ~Fixture() { fs::remove(file); }
};

Fixture& fixture(int apps) {
  static std::map<int, std::unique_ptr<Fixture>> made;
  auto& f = made[apps];
  if (!f) f = std::make_unique<Fixture>(apps);
  return *f;
}

bool list_once(const std::string& bytes) { return tamrisk::devices::read_app_list(bytes).ok(); }

using tamrisk::bench::status_kib;

// Started as "TAMRISK_BENCH_PEAK=<file> bench_app_list": one listing in a
// fresh process, printing the resident memory it added at its peak (the
// input already read); the process then ends before the benchmarks run.
const bool kPeakChild = [] {
  const char* file = std::getenv("TAMRISK_BENCH_PEAK");
  if (!file) return false;
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts at the current figure
  const long before = status_kib("VmRSS:");
  const bool ok = list_once(bytes);
  std::printf("%ld\n", ok ? status_kib("VmHWM:") - before : -1L);
  std::fflush(stdout);
  std::_Exit(0);
}();

struct PeakRun {
  long added_kib = -1;
  long process_kib = -1;
};

PeakRun peak_of_one_listing(const fs::path& file) {
  int p[2];
  if (::pipe(p) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  const std::string env_entry = "TAMRISK_BENCH_PEAK=" + file.string();
  char* envp[] = {const_cast<char*>(env_entry.c_str()), nullptr};
  char exe[] = "/proc/self/exe";
  char* argv[] = {exe, nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe, &fa, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  PeakRun run;
  if (rc == 0) {
    char buf[64] = {};
    const ssize_t n = ::read(p[0], buf, sizeof buf - 1);
    if (n > 0) run.added_kib = std::atol(buf);
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    run.process_kib = usage.ru_maxrss;
  }
  ::close(p[0]);
  return run;
}

double millis_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One round: `reps` listings, then `reps` of libplist's parses (with the
// free of the tree), so that each runs as it would on its own and both meet
// the same load; the rounds take turns.
void pair_rounds(benchmark::State& state, const std::string& bytes) {
  const int reps = bytes.size() > (1u << 20) ? 5 : 40;
  std::vector<double> list_ms, floor_ms;
  for (auto _ : state) {
    for (int r = 0; r < reps; ++r) {
      const auto t = std::chrono::steady_clock::now();
      if (!list_once(bytes)) state.SkipWithError("list failed");
      list_ms.push_back(millis_since(t));
    }
    for (int r = 0; r < reps; ++r) {
      const auto t = std::chrono::steady_clock::now();
      auto root = tamrisk::platform::plist_parse(bytes);
      if (!root) state.SkipWithError("parse failed");
      root.reset();
      floor_ms.push_back(millis_since(t));
    }
    state.SetIterationTime(median(list_ms) / 1000.0);
  }
  state.counters["list_ms"] = median(list_ms);
  state.counters["plist_parse_ms"] = median(floor_ms);
  state.counters["ratio"] = median(list_ms) / median(floor_ms);
}

// The answer as a binary property list: the pair the goal is set on.
void BM_ListApps(benchmark::State& state) {
  const auto& f = fixture(static_cast<int>(state.range(0)));
  pair_rounds(state, f.bytes);
  if (state.range(0) == 400) {
    const auto peak = peak_of_one_listing(f.file);
    state.counters["peak_added_KiB"] = static_cast<double>(peak.added_kib);
    state.counters["process_peak_KiB"] = static_cast<double>(peak.process_kib);
  }
  state.counters["input_KiB"] = static_cast<double>(f.bytes.size()) / 1024.0;
}
BENCHMARK(BM_ListApps)->Arg(400)->Arg(4000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same answer in the XML the read-apps child prints, against libplist's
// parse of that XML.
void BM_ListAppsXml(benchmark::State& state) {
  const auto& f = fixture(static_cast<int>(state.range(0)));
  pair_rounds(state, f.xml);
  state.counters["input_KiB"] = static_cast<double>(f.xml.size()) / 1024.0;
}
BENCHMARK(BM_ListAppsXml)->Arg(400)->Arg(4000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PlistutilToXml(benchmark::State& state) {
  const auto& f = fixture(400);
  const std::string input = f.file.string();
  long max_rss = 0;
  for (auto _ : state) {
    const char* argv[] = {"plistutil", "-i", input.c_str(), "-o", "/dev/null", "-f", "xml", nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "plistutil", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("plistutil is not installed");
      break;
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("plistutil failed");
    max_rss = std::max(max_rss, usage.ru_maxrss);
  }
  state.counters["process_peak_KiB"] = static_cast<double>(max_rss);
}
BENCHMARK(BM_PlistutilToXml)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
