// libFuzzer target: the readers of the App Store client's account answer and
// of the reason it gives for what it could not do. Any output must give an
// account (or the signed-out verdict), never a crash or a hang, and what is
// read keeps the shapes the front end relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "downloads/appstore_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrisk::downloads;
  if (size > 2 * kStreamCap + 1) return 0;  // a run never keeps more
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  (void)is_missing_keychain_account(output);
  const AppleAccount a = parse_account(true, output);
  if (a.available != a.email.has_value()) std::abort();
  if (a.dsid && (a.dsid->empty() || a.dsid->size() > 20 || a.dsid->front() == '0')) std::abort();
  if (a.storefront && a.storefront->size() != 2) std::abort();
  if (a.email_hash && a.email_hash->size() != 64) std::abort();
  (void)a.to_json().dump();
  if (const auto reason = client_reason(output)) {
    if (reason->empty() || reason->size() > 600 * 4) std::abort();
    for (const char c : *reason)
      if (c == '\n' || c == '\r') std::abort();
  }
  return 0;
}
