// libFuzzer target: the readers of the server's signed and sealed resolve
// answers. Any bytes, read as an envelope or as a payload, give a payload, a
// list of applications or a refusal with the fixed codes, never a crash or a
// hang; an opened list only holds keys of the batch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "library/catalog_resolve.hpp"
#include "server/client.hpp"
#include "util/json_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrisk;
  static const std::string pin =
      R"({"algorithm":"Ed25519","key_id":"ffdf903b83e028e1","public_key":"sZT11IkO0oClb_M5VUIglimLAG3oFpBjxelQoQjgefg","protocol":"zembra.catalog.v1","url":"https://api.zembra.app"})";
  static const std::vector<std::string> keys = {"00000000-0000-4000-8000-000000000000"};
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto value = util::parse_json(bytes);
  if (!value) return 0;
  if (auto payload = server::verify_envelope(*value, catalog::kSignatureDomain, pin); !payload) {
    if (payload.error().code != "untrusted_answer") std::abort();
  }
  platform::X25519Key secret{};
  secret[0] = static_cast<std::uint8_t>(size);
  auto apps = catalog::open_resolve_answer(*value, secret, keys, 1700000000);
  if (apps) {
    for (const auto& a : *apps)
      if (a.key != keys[0]) std::abort();
  } else if (apps.error().code != "catalog_answer") {
    std::abort();
  }
  if (value->is_object() && value->contains("apps") && (*value)["apps"].is_array())
    for (const auto& e : (*value)["apps"]) (void)catalog::parse_answer(e, keys);
  return 0;
}
