#include "shell/context.hpp"

#include <stdexcept>

#include "build_settings.hpp"
#include "util/unicode.hpp"

namespace tamrisk::shell {
namespace {

// A version of three dot-separated decimal numbers without leading zeros.
bool is_plain_semver(std::string_view v) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == start || (i - start > 1 && v[start] == '0')) return false;
    ++parts;
    if (i == v.size()) break;
    if (v[i] != '.') return false;
    ++i;
  }
  return parts == 3;
}

std::vector<std::string> split_directives(std::string_view policy) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    const std::string_view d = util::trim_white_space(policy.substr(start, end - start));
    if (!d.empty()) out.emplace_back(d);
    start = end + 1;
  }
  return out;
}

}  // namespace

Json UpdaterConfig::to_json() const {
  Json j = Json::object();
  j["endpoints"] = endpoints;
  j["pubkey"] = pubkey;
  j["requireSignedVersion"] = require_signed_version;
  j["windows"] = Json{{"installMode", windows_install_mode}};
  return j;
}

const PackageInfo& package_info() {
  static const PackageInfo info{"Zembra",
                                TAMRISK_VERSION,
                                TAMRISK_IDENTIFIER,
                                "Tamrisk",
                                "iPhone application transfer desktop interface",
                                "tamrisk"};
  return info;
}

UpdaterConfig updater_config() {
  UpdaterConfig u;
  u.endpoints = {build::kUpdateEndpoint};
  u.pubkey = build::kUpdatePubkey;
  u.require_signed_version = true;
  u.windows_install_mode = "passive";
  return u;
}

WindowConfig main_window_config() {
  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Zembra";
  w.width = 1320;
  w.height = 860;
  w.min_width = 760;
  w.min_height = 620;
  w.visible = false;  // the setup hook shows it once the saved geometry is applied
  return w;
}

const WindowConfig* Context::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

std::string policy_with_script_sources(std::string_view policy, std::span<const std::string> sources) {
  auto directives = split_directives(policy);
  bool found = false;
  for (auto& d : directives) {
    if (d == "script-src" || d.rfind("script-src ", 0) == 0) {
      for (const auto& s : sources) d += " " + s;
      found = true;
    }
  }
  if (!found && !sources.empty()) {
    std::string d = "script-src 'self'";
    for (const auto& s : sources) d += " " + s;
    directives.push_back(d);
  }
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

std::string Context::applied_policy() const { return policy_with_script_sources(csp, script_hashes); }

Context generate_context(std::span<const std::string_view> script_hashes) {
  Context c;
  c.package = package_info();
  if (!is_plain_semver(c.package.version)) throw std::logic_error("malformed package version: " + c.package.version);
  c.frontend_dist = "../dist";
  c.dev_url = "http://127.0.0.1:5174/";
  c.windows = {main_window_config()};
  c.csp = std::string(kContentSecurityPolicy);
  c.dev_csp = std::string(kDevContentSecurityPolicy);
  for (auto h : script_hashes)
    if (!h.empty()) c.script_hashes.emplace_back(h);
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  c.plugins = Json{{"updater", updater_config().to_json()}};
  return c;
}

}  // namespace tamrisk::shell
