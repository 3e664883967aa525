#include "devices/masking.hpp"

#include <vector>

#include "core/email.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tamrisk::devices {

std::optional<std::string> mask_email(std::string_view text) {
  const auto normalised = util::usable_email(text);
  if (!normalised) return std::nullopt;
  const auto at = normalised->find('@');
  std::vector<char32_t> local;
  util::for_each_code_point(std::string_view(*normalised).substr(0, at), [&](char32_t cp) {
    local.push_back(cp);
    return true;
  });
  const std::size_t n = local.size();
  std::size_t head = 1, tail = 0;
  if (n >= 7) {
    head = 3;
    tail = 2;
  } else if (n >= 5) {
    head = 2;
    tail = 1;
  } else if (n >= 3) {
    tail = 1;
  }
  std::string out;
  for (std::size_t i = 0; i < head; ++i) util::append_utf8(out, local[i]);
  out += "***";
  for (std::size_t i = n - tail; i < n; ++i) util::append_utf8(out, local[i]);
  out += normalised->substr(at);
  return out;
}

std::optional<DeviceRef> normalize_device_ref(const DeviceRef& ref) {
  DeviceRef out;
  out.model = util::take_printable(util::trim_white_space(ref.model), 40);
  for (char c : out.model) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ',';
    if (!ok) return std::nullopt;
  }
  out.label = util::take_printable(util::trim_white_space(ref.label), 60);
  return out;
}

}  // namespace tamrisk::devices
