// libFuzzer target: the "appicon" request address the web view hands over.
// Any bytes give a bundle id (and an icon name) that pass their checks, or
// nothing; never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "library/app_icons.hpp"
#include "library/catalog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrisk;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto r = app_icons::parse_icon_uri(bytes)) {
    if (!catalog::is_bundle_id(r->bundle_id)) std::abort();
    if (r->name && !catalog::is_sha256_hex(*r->name)) std::abort();
  }
  (void)app_icons::decode_png_data_url(bytes);
  return 0;
}
