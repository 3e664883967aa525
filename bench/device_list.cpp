// list_devices with 16 phones that answer at once, against running the same
// 17 stand-in programs bare (posix_spawn, read, waitpid): the difference per
// phone is what the product adds to the tools' own run time. Also the memory
// an idle device watch holds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "proc_status.hpp"
#include "devices/device_watch.hpp"
#include "devices/devices.hpp"
#include "shell/headless_app.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
const fs::path kFakes = fs::path(TAMRISK_SOURCE_DIR) / "tests" / "fakes" / "devices";

struct Phones {
  fs::path dir;
  std::vector<std::string> udids;
  Phones() {
    char tmpl[] = "/tmp/tamrisk-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::ofstream ids(dir / "ids");
    for (int i = 0; i < 16; ++i) {
      std::string udid = std::string(35, 'a') + std::to_string(10000 + i);
      udids.push_back(udid);
      ids << udid << "\n";
      std::ofstream(dir / (udid + ".plist"))
          << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
             "<key>DeviceName</key><string>Phone</string><key>ProductType</key><string>iPhone14,2</string>"
             "<key>ProductVersion</key><string>17.5</string></dict></plist>";
    }
    ::setenv("FAKE_IDEVICE_ID_FILE", (dir / "ids").c_str(), 1);
    ::setenv("FAKE_DEVICES_DIR", dir.c_str(), 1);
  }
  ~Phones() { fs::remove_all(dir); }
};

Phones& phones() {
  static Phones p;
  return p;
}

void run_bare(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv_s{program.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  pid_t pid = -1;
  ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  char buf[65536];
  while (::read(p[0], buf, sizeof buf) > 0) {
  }
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void run_bare_all(const Phones& ph) {
  run_bare(kFakes / "idevice_id", {"-l"});
  for (const auto& u : ph.udids) run_bare(kFakes / "ideviceinfo", {"-u", u, "-x"});
}

// Each iteration runs the 17 programs bare and then list_devices, back to
// back, so that a busy machine slows both alike; the counter is the
// difference per phone.
void BM_ListDevices16(benchmark::State& state) {
  auto& ph = phones();
  tamrisk::devices::DeviceListOptions o;
  o.run = [](std::string_view name, const std::vector<std::string>& args, const tamrisk::devices::ToolRunOptions& r) {
    return tamrisk::devices::run_device_tool(kFakes / name, args, r);
  };
  using Clock = std::chrono::steady_clock;
  Clock::duration bare{}, product{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    run_bare_all(ph);
    const auto t1 = Clock::now();
    auto list = tamrisk::devices::list_devices(o);
    const auto t2 = Clock::now();
    if (!list || list->size() != 16) state.SkipWithError("list failed");
    bare += t1 - t0;
    product += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  state.counters["bare_ms"] = ms(bare) / n;
  state.counters["list_devices_ms"] = ms(product) / n;
  state.counters["overhead_per_phone_ms"] = (ms(product) - ms(bare)) / n / 16.0;
}
BENCHMARK(BM_ListDevices16)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

using tamrisk::bench::status_kib;

// Resident memory added by a running, idle watch (thread, library, subscription).
void watch_memory(benchmark::State& state, const tamrisk::device_watch::WatchOptions& options) {
  tamrisk::shell::HeadlessApp app([](std::string_view, std::string_view, const tamrisk::Json&) {});
  double added = 0;
  for (auto _ : state) {
    tamrisk::device_watch::DeviceWatch watch;
    const long before = status_kib("VmRSS:");
    if (!tamrisk::device_watch::start(watch, app, options)) {
      state.SkipWithError("the watch did not start");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    added = static_cast<double>(status_kib("VmRSS:") - before);
    tamrisk::device_watch::stop(watch);
  }
  state.counters["rss_added_KiB"] = added;
}

void BM_IdleWatchFakeLibrary(benchmark::State& state) {
  tamrisk::device_watch::WatchOptions o;
  const std::string lib = TAMRISK_FAKES_LIBRARY;
  o.load = [lib] { return tamrisk::device_watch::dlopen_path(lib); };
  watch_memory(state, o);
}
BENCHMARK(BM_IdleWatchFakeLibrary)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_IdleWatchSystemLibrary(benchmark::State& state) { watch_memory(state, {}); }
BENCHMARK(BM_IdleWatchSystemLibrary)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
