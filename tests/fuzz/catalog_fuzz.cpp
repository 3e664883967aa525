// libFuzzer target: the catalog's readers of outside data, the server's
// "/catalog" answer, the stored Catalog.json and icon data URLs. Any bytes give a catalog or
// nothing, never a crash or a hang; what is accepted stays within its bounds
// and a stored catalog that reads writes back to the same catalog.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "library/catalog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrisk;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto answer = server::parse_answer(bytes)) {
    auto [groups, apps] = catalog::document_parts(*answer);
    if (apps.size() > catalog::kMaxApps) std::abort();
    for (const auto& app : apps)
      if (app.name.empty() || !catalog::is_catalog_key(app.key) || app.to_json().size() != 8) std::abort();
  }
  if (auto cached = catalog::parse_cached(bytes, "https://example.org")) {
    if (catalog::parse_cached(catalog::encode_cached(*cached), "https://example.org") != cached) std::abort();
  }
  // An icon the page hands over for upload: kept only as a bounded PNG.
  if (auto item = catalog::icon_upload_item({"a.b", std::string(bytes)}))
    if (!std::string_view(bytes).starts_with("data:image/png;base64,")) std::abort();
  return 0;
}
