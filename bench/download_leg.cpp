// The download leg's own cost: download_app against the bundled client with a
// 500 MB package (progress pump, size sampling, verification, rename and
// sidecar), set against "cp" of the saved package plus "unzip -tq" on it in
// the same run. The bundled client builds its package before it writes it,
// which the real client does not do, so its own run (client_s: the client
// with only the pump reading its output) is measured too and replaced by the
// cp time. Figures (seconds, warm page cache):
//   leg_s       download_app from start to answer
//   client_s    the client alone, its output read by the pump
//   cp_s, unzip_s   the baseline on the saved package
//   ratio       (leg_s - client_s + cp_s) / (cp_s + unzip_s)   target at most 1.0
//   pump_cpu_pct    the pump's thread CPU over client_s, in % of one core  target below 1
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "downloads/fetch.hpp"
#include "downloads/progress.hpp"
#include "downloads/queue.hpp"
#include "platform/process.hpp"
#include "shell/headless_app.hpp"
#include "support/appstore.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamrisk;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

double thread_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double run_seconds(const fs::path& program, const std::vector<std::string>& args) {
  platform::SpawnSpec spec;
  spec.program = program;
  spec.args = args;
  spec.pipe_stdout = false;
  spec.pipe_stderr = false;
  const auto t = Clock::now();
  auto child = platform::Child::spawn(spec);
  if (!child) throw std::runtime_error(program.string() + " cannot be started");
  auto status = child->wait();
  if (!status || !status->success()) throw std::runtime_error(program.string() + " failed");
  return seconds_since(t);
}

void BM_DownloadLeg500MB(benchmark::State& state) {
  test::AppStoreFolder folder;
  Json app = test::AppStoreFolder::app();
  app["fillBytes"] = 500'000'000;
  folder.write(Json{{"accounts", Json::array({test::AppStoreFolder::account()})}, {"apps", Json::array({app})}});
  folder.sign_in("anna@example.com", "secret", "123456");
  const downloads::IpatoolRunner runner = [](const std::vector<std::string>& args) {
    return downloads::run_ipatool_at(test::ipatool_path(), args);
  };
  shell::HeadlessApp headless([](std::string_view, std::string_view, const Json&) {});
  downloads::DownloadRequest request;
  request.name = "Example";
  request.bundle_id = "com.example.app";
  request.app_store_id = "123";

  double leg = 0, client = 0, cp = 0, unzip = 0, pump_cpu = 0;
  int rounds = 0;
  for (auto _ : state) {
    downloads::DownloadControl control;
    auto dir = downloads::prepare_downloads(folder.root() / "data", control, {}, {}, runner);
    if (!dir) throw std::runtime_error(dir.error().message);
    std::atomic<bool> started{false};
    auto t = Clock::now();
    auto r = downloads::download(headless, control, request, std::nullopt, started, runner,
                                 [] { return test::ipatool_path(); });
    const double leg_s = seconds_since(t);
    if (!r || r->status != "ready") throw std::runtime_error("the download did not finish");
    const fs::path package = *dir / "123.ipa";

    platform::SpawnSpec spec;
    spec.program = test::ipatool_path();
    spec.args = {"--format", "json", "download", "--app-id", "123", "--platform", "iphone",
                 "--output", (*dir / "client.ipa").string()};
    spec.pipe_stderr = false;
    t = Clock::now();
    auto child = platform::Child::spawn(spec);
    if (!child) throw std::runtime_error("the client cannot be started");
    std::mutex lock;
    download_progress::DownloadProgress progress;
    const double cpu_before = thread_cpu_seconds();
    (void)download_progress::pump_output(child->take_stdout(), lock, progress);
    const double pump_s = thread_cpu_seconds() - cpu_before;
    (void)child->wait();
    const double client_s = seconds_since(t);

    const double cp_s = run_seconds("/bin/cp", {package.string(), (*dir / "copy.ipa").string()});
    const double unzip_s = run_seconds("/usr/bin/unzip", {"-tq", (*dir / "copy.ipa").string()});
    state.SetIterationTime(leg_s);
    leg += leg_s;
    client += client_s;
    cp += cp_s;
    unzip += unzip_s;
    pump_cpu += pump_s / client_s * 100;
    ++rounds;
    std::error_code ec;
    fs::remove_all(*dir, ec);
  }
  state.counters["leg_s"] = leg / rounds;
  state.counters["client_s"] = client / rounds;
  state.counters["cp_s"] = cp / rounds;
  state.counters["unzip_s"] = unzip / rounds;
  state.counters["ratio"] = (leg - client + cp) / (cp + unzip);
  state.counters["pump_cpu_pct"] = pump_cpu / rounds;
}
BENCHMARK(BM_DownloadLeg500MB)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace
