// Purchase-account attribution of one listing where every application names
// its own e-mail under one DSPersonID (the worst case: one ambiguous account
// with thousands of addresses, all masking differently). Time and the memory
// the records gain should grow no faster than n log n.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <string>
#include <vector>

#include "core/email.hpp"
#include "devices/account_snapshot.hpp"
#include "devices/masking.hpp"

namespace {

using tamrisk::devices::InstalledApp;

std::vector<InstalledApp> listing(std::size_t n) {
  std::vector<InstalledApp> apps(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto& a = apps[i];
    a.bundle_id = "com.vendor.app" + std::to_string(i);
    a.name = a.bundle_id;
    a.app_store_id = std::to_string(300000000 + i);
    a.account_dsid = "1000";
    const std::string email = "owner" + std::to_string(i) + "x" + std::to_string(i % 97) + "@mail" + std::to_string(i) + ".example";
    a.account_email_full = tamrisk::util::normalize_email_text(email);
    a.account_email_masked = tamrisk::devices::mask_email(email);
    a.account_email_hash = tamrisk::util::email_hash(email);
  }
  return apps;
}

void BM_AttributeDistinctEmails(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto source = listing(n);
  for (auto _ : state) {
    state.PauseTiming();
    auto apps = source;
    state.ResumeTiming();
    if (!tamrisk::devices::attribute_apps_to_accounts(apps)) state.SkipWithError("no tokens");
    benchmark::DoNotOptimize(apps.data());
    state.PauseTiming();
    apps.clear();
    state.ResumeTiming();
  }
  // The heap the attributed records hold on to beyond the records themselves.
  auto apps = source;
  const auto before = ::mallinfo2().uordblks;
  tamrisk::devices::attribute_apps_to_accounts(apps);
  state.counters["records_grew_KiB"] = static_cast<double>(::mallinfo2().uordblks - before) / 1024.0;
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_AttributeDistinctEmails)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

}  // namespace
