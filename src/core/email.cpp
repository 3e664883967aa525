#include "core/email.hpp"

#include "platform/crypto.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tamrisk::util {

std::string normalize_email_text(std::string_view text) { return unicode_lower(trim_white_space(text)); }

std::optional<std::string> usable_email(std::string_view text) {
  std::string norm = normalize_email_text(text);
  const auto at = norm.find('@');
  if (at == std::string::npos || at == 0 || at + 1 >= norm.size()) return std::nullopt;
  if (norm.find('@', at + 1) != std::string::npos) return std::nullopt;
  bool clean = true;
  for_each_code_point(norm, [&](char32_t cp) {
    if (is_white_space(cp) || is_control(cp)) clean = false;
    return clean;
  });
  if (!clean) return std::nullopt;
  return norm;
}

std::optional<std::string> email_hash(std::string_view text) {
  auto norm = usable_email(text);
  if (!norm) return std::nullopt;
  return platform::sha256_hex(*norm);
}

}  // namespace tamrisk::util
