// libFuzzer target: the bundled App Store client's store reader. Any bytes
// must give a store or a reason, never a crash or a hang, and a store that
// reads keeps within the bounds the client relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrisk::appstore;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto r = parse_store(bytes);
  if (!r.store) {
    if (r.error.empty()) std::abort();
    return 0;
  }
  const Store& s = *r.store;
  if (s.accounts.size() > kMaxAccounts || s.apps.size() > kMaxApps) std::abort();
  for (const auto& app : s.apps) {
    if (app.versions.empty() || app.versions.size() > kMaxVersions) std::abort();
    if (app.fill_bytes > kMaxPackageFill || app.delay_ms > kMaxDelayMs) std::abort();
    if (s.find_app(app.id) == nullptr) std::abort();
  }
  for (const auto& a : s.accounts)
    if (s.find_account(a.email) == nullptr) std::abort();
  return 0;
}
