// libFuzzer target: the failure output of the App Store client's download.
// Any text must give a result with a known status and a message, and the
// refinement and the retry rule must hold their invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "downloads/errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tamrisk::downloads;
  if (size > 2 * kStreamCap) return 0;  // a download never keeps more
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  DownloadError e = classify_download_error(output);
  if ((e.status != "stop" && e.status != "unavailable") || e.message.empty()) std::abort();
  if (e.refusal && e.code) std::abort();
  AppleAccount a;
  a.available = size % 2 == 0;
  a.dsid = "1";
  const auto refined = purchase_refusal_error(e, AccountAttribution{std::string("1"), std::nullopt, {}}, a);
  if (e.refusal && !refined.purchase) std::abort();
  if (is_store_unavailability(refined, false) && refined.refusal) std::abort();
  (void)refined.serialize().dump();
  return 0;
}
