// Dispatching a synchronous command through the dispatcher core.
#include <benchmark/benchmark.h>

#include "app/assembly.hpp"
#include "core/dispatcher.hpp"
#include "shell/headless_app.hpp"

namespace {

using namespace tamrisk;

void BM_DispatchSyncCommand(benchmark::State& state) {
  shell::HeadlessApp app(nullptr);
  app::register_states(app.states());
  app::Dispatcher dispatcher(app);
  app::register_commands(dispatcher);
  bool answer = false;
  for (auto _ : state) {
    dispatcher.invoke({"app_update_busy", Json{{"busy", true}}, [&](shell::Reply r) { answer = r.ok; }});
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_DispatchSyncCommand)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_DispatchUnknownName(benchmark::State& state) {
  shell::HeadlessApp app(nullptr);
  app::Dispatcher dispatcher(app);
  app::register_commands(dispatcher);
  for (auto _ : state) {
    bool taken = dispatcher.invoke({"no_such_command_here", Json::object(), nullptr});
    benchmark::DoNotOptimize(taken);
  }
}
BENCHMARK(BM_DispatchUnknownName)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
