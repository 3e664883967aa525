// libFuzzer target: the installed-application list as the read-apps child
// writes it (XML or binary property list), decoded, attributed to purchase
// accounts and serialised as list_apps answers it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "devices/account_snapshot.hpp"
#include "devices/app_list.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrisk::devices;
  auto apps = parse_app_list(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!apps) return 0;
  if (!attribute_apps_to_accounts(*apps)) std::abort();
  for (const auto& app : *apps) {
    if (app.bundle_id.empty() || !app.account_binding) std::abort();
    (void)app.serialize().dump(-1, ' ', false, tamrisk::Json::error_handler_t::strict);
  }
  return 0;
}
