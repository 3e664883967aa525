// The application context: the constant description of the application that
// the window shell needs before it opens anything (identity, the one window,
// the content security policies, the updater record), fixed at build time.
// GTK-free, so the self-updater and the tests read it as well.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace tamrisk::shell {

struct PackageInfo {
  std::string product_name;  // "Zembra"
  std::string version;       // "0.14.43"
  std::string identifier;    // "app.tamrisk.desktop"
  std::string author;
  std::string description;
  std::string program;       // "tamrisk"
};

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;
  bool visible = true;
  bool create = true;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  bool incognito = false;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool require_signed_version = true;
  std::string windows_install_mode;  // "passive"
  // {"endpoints","pubkey","requireSignedVersion","windows":{"installMode"}}
  Json to_json() const;
};

// The release policy and the development one, quoted whole.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: appicon: "
    "http://appicon.localhost; connect-src ipc: http://ipc.localhost; object-src 'none'; frame-src 'none'; "
    "base-uri 'self'";
inline constexpr std::string_view kDevContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
    "appicon: http://appicon.localhost; connect-src ipc: http://ipc.localhost http://127.0.0.1:5174 "
    "ws://127.0.0.1:5174; object-src 'none'; frame-src 'none'";

struct Context {
  PackageInfo package;
  std::string frontend_dist;  // "../dist", embedded at build time
  std::string dev_url;        // the development server
  std::vector<WindowConfig> windows;
  std::string csp;
  std::string dev_csp;
  std::vector<std::string> script_hashes;
  std::vector<std::string> icons;
  Json plugins;  // {"updater": UpdaterConfig::to_json()}

  const WindowConfig* window(std::string_view label) const;
  // The policy the shell applies to the embedded page: the release policy with
  // the script hashes added to script-src.
  std::string applied_policy() const;
};

const PackageInfo& package_info();
UpdaterConfig updater_config();
// The window "main" as the context configures it.
WindowConfig main_window_config();

// Builds the context; `script_hashes` come from the embedded asset table. A
// malformed constant throws.
Context generate_context(std::span<const std::string_view> script_hashes);

// `policy` with `sources` appended to its script-src directive (one added when
// the policy has none).
std::string policy_with_script_sources(std::string_view policy, std::span<const std::string> sources);

}  // namespace tamrisk::shell
