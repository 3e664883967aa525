// Semantic versions in strict SemVer 2.0.0 syntax: three numeric components
// without leading zeros, an optional pre-release and optional build metadata,
// no "v" prefix. Release versions are compared with these.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrisk::platform {

class SemVer {
 public:
  // The version that `text` spells exactly (no white space allowed), or nothing.
  static std::optional<SemVer> parse(std::string_view text);

  std::uint64_t major() const { return major_; }
  std::uint64_t minor() const { return minor_; }
  std::uint64_t patch() const { return patch_; }
  const std::vector<std::string>& pre_release() const { return pre_; }
  const std::vector<std::string>& build() const { return build_; }

  std::string to_string() const;

  // SemVer precedence; build metadata only breaks a tie that precedence
  // leaves (none first, then identifier by identifier like pre-release), so
  // that equality means the same text.
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }

 private:
  std::uint64_t major_ = 0;
  std::uint64_t minor_ = 0;
  std::uint64_t patch_ = 0;
  std::vector<std::string> pre_;
  std::vector<std::string> build_;
};

}  // namespace tamrisk::platform
