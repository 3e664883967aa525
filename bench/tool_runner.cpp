// run_device_tool of /bin/true against a bare posix_spawn + waitpid of it.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include "devices/tool_runner.hpp"

extern char** environ;

namespace {

void BM_BarePosixSpawn(benchmark::State& state) {
  char prog[] = "/bin/true";
  char* argv[] = {prog, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
    int status = 0;
    waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_BarePosixSpawn)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

void BM_RunDeviceTool(benchmark::State& state) {
  for (auto _ : state) {
    auto r = tamrisk::devices::run_device_tool("/bin/true", {});
    if (!r.ok()) state.SkipWithError("run failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RunDeviceTool)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
