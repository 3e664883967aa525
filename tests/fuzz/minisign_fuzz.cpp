// libFuzzer target: minisign public keys and signature files, and the check
// of data against them. The input is "<key file>\n--\n<signature file>\n--\n<data>";
// missing parts are empty. Nothing may crash, and a signature only passes for
// the data it was made for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrisk::platform;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  for (auto& part : parts) {
    const auto cut = rest.find("\n--\n");
    part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 4);
  }
  auto key = parse_minisign_public_key(parts[0]);
  auto sig = parse_minisign_signature(parts[1]);
  if (!key || !sig) return 0;
  if (key->key.size() != 32 || sig->signature.size() != 64 || sig->global_signature.size() != 64) std::abort();
  auto verdict = minisign_verify(*key, *sig, parts[2]);
  if (verdict && parts[2].size() < 64) {
    // The same signature over other data must fail.
    std::string other(parts[2]);
    other.push_back('!');
    if (minisign_verify(*key, *sig, other)) std::abort();
  }
  return 0;
}
