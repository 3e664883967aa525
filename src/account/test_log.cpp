#include "account/test_log.hpp"

#include "platform/folders.hpp"
#include "util/text.hpp"

namespace tamrisk::test_log {
namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_local_char(char c) { return is_ascii_alnum(c) || c == '%' || c == '+' || c == '-' || c == '.' || c == '_'; }
bool is_domain_char(char c) { return is_ascii_alnum(c) || c == '-' || c == '.'; }
bool is_token_char(char c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '_'; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The machine's hardware address as the App Store client sends it: twelve
// upper-case hexadecimal digits (its "guid"), at least one of them a digit.
bool is_hardware_guid(std::string_view token) {
  if (token.size() != 12) return false;
  bool digit = false;
  for (char c : token) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    digit = digit || (c >= '0' && c <= '9');
  }
  return digit;
}

// The length of a hardware address written as six pairs of hexadecimal digits
// joined by ":" or "-" at `i` (17), or 0.
std::size_t mac_address_at(std::string_view text, std::size_t i) {
  if (text.size() - i < 17) return 0;
  const char sep = text[i + 2];
  if (sep != ':' && sep != '-') return 0;
  for (std::size_t k = 0; k < 17; ++k) {
    const char c = text[i + k];
    if (k % 3 == 2 ? c != sep : !is_hex(c)) return 0;
  }
  if (i + 17 < text.size() && (is_token_char(text[i + 17]) || text[i + 17] == sep)) return 0;
  return 17;
}

}  // namespace

std::string redact_line_with_home(std::string_view line, const std::optional<std::string>& home) {
  std::string text(line);
  if (home && home->size() > 1) text = util::replace_char_or_str(text, *home);

  // Every character the rules look at is ASCII, so walking bytes keeps the
  // other characters whole: their bytes are copied as they come.
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '@') {
      std::size_t local = 0;
      while (local < out.size() && is_local_char(out[out.size() - 1 - local])) ++local;
      std::size_t end = i + 1;
      while (end < text.size() && is_domain_char(text[end])) ++end;
      const std::string_view domain(text.data() + i + 1, end - i - 1);
      if (local > 0 && domain.find('.') != std::string_view::npos) {
        const char first = out[out.size() - local];
        out.resize(out.size() - local);
        out.push_back(first);
        out.append("***@");
        out.append(domain);
        i = end;
        continue;
      }
      out.push_back(c);
      ++i;
      continue;
    }
    if (is_token_char(c) && (i == 0 || !is_token_char(text[i - 1]))) {
      if (const std::size_t mac = mac_address_at(text, i); mac > 0 && (i == 0 || text[i - 1] != ':')) {
        out.push_back('[');
        out.append(std::to_string(mac));
        out.append(" симв.]");
        i += mac;
        continue;
      }
      std::size_t end = i;
      bool marked = false;
      while (end < text.size() && is_token_char(text[end])) {
        const char t = text[end];
        if ((t >= '0' && t <= '9') || (t >= 'A' && t <= 'Z')) marked = true;
        ++end;
      }
      if ((end - i >= 24 && marked) || is_hardware_guid(std::string_view(text).substr(i, end - i))) {
        out += '[';
        out += std::to_string(end - i);
        out += " симв.]";
        i = end;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string redact_line(std::string_view line) {
  std::optional<std::string> home;
  if (auto h = platform::home_dir()) home = util::utf8_lossy(h->string());
  return redact_line_with_home(line, home);
}

}  // namespace tamrisk::test_log
