#include "platform/semver.hpp"

#include <algorithm>
#include <limits>

#include "util/text.hpp"

namespace tamrisk::platform {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric component or numeric identifier: digits, no leading zero, fits 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty() || !util::all_ascii_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Dot-separated identifiers; numeric pre-release identifiers may not have
// leading zeros, build identifiers may.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  for (auto part : split_dots(s)) {
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_ident_char)) return std::nullopt;
    if (pre_release && util::all_ascii_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
    out.emplace_back(part);
  }
  return out;
}

// Numeric identifiers compare numerically and below alphanumeric ones, which
// compare by bytes; a shorter list that is a prefix of the other comes first.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool an = util::all_ascii_digits(a[i]);
    const bool bn = util::all_ascii_digits(b[i]);
    if (an && bn) {
      // Without leading zeros a longer number is a larger one.
      if (a[i].size() != b[i].size()) return a[i].size() <=> b[i].size();
      if (auto c = a[i].compare(b[i]); c != 0) return c <=> 0;
    } else if (an != bn) {
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i].compare(b[i]); c != 0) {
      return c <=> 0;
    }
  }
  return a.size() <=> b.size();
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view rest = text;
  std::string_view build;
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    auto ids = parse_identifiers(build, false);
    if (!ids) return std::nullopt;
    v.build_ = std::move(*ids);
  }
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    auto ids = parse_identifiers(rest.substr(dash + 1), true);
    if (!ids) return std::nullopt;
    v.pre_ = std::move(*ids);
    rest = rest.substr(0, dash);
  }
  const auto core = split_dots(rest);
  if (core.size() != 3) return std::nullopt;
  const auto major = parse_number(core[0]);
  const auto minor = parse_number(core[1]);
  const auto patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major_ = *major;
  v.minor_ = *minor;
  v.patch_ = *patch;
  return v;
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major_) + '.' + std::to_string(minor_) + '.' + std::to_string(patch_);
  auto append = [&s](char lead, const std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      s += i == 0 ? lead : '.';
      s += ids[i];
    }
  };
  append('-', pre_);
  append('+', build_);
  return s;
}

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
  if (auto c = major_ <=> other.major_; c != 0) return c;
  if (auto c = minor_ <=> other.minor_; c != 0) return c;
  if (auto c = patch_ <=> other.patch_; c != 0) return c;
  // A pre-release comes before its release.
  if (pre_.empty() != other.pre_.empty())
    return pre_.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_identifiers(pre_, other.pre_); c != 0) return c;
  return compare_identifiers(build_, other.build_);
}

}  // namespace tamrisk::platform
