// Catalog icons on disk and in the web view: the folder "CatalogIcons" of PNG
// files named by the SHA-256 of their bytes, storing an icon that arrives as a
// data URL, and the "appicon" URI scheme that serves an icon by bundle id (and
// optionally its name), finding it through the match keys of Catalog.json.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "shell/app_handle.hpp"
#include "util/json.hpp"

namespace tamrisk::app_icons {

// The icon folder, not created; nothing when the data folder is unknown.
std::optional<std::filesystem::path> icons_dir(shell::AppHandle& app);

// True when `bytes` are a valid icon named `name`: 8 to 262144 bytes, the PNG
// signature, and the lowercase hexadecimal SHA-256 equal to the name.
bool is_valid_icon(std::string_view bytes, std::string_view name);
// The file's bytes when it is a valid icon for `name`.
std::optional<std::string> read_verified_icon(const std::filesystem::path& file, std::string_view name);
std::optional<std::string> read_cached_icon(const std::filesystem::path& dir, std::string_view name);
// Writes a verified icon as "<name>.png" through a unique temporary file.
bool store_icon(const std::filesystem::path& dir, std::string_view name, std::string_view bytes);

// "data:image/png;base64," and the standard Base64 of `png`.
std::string png_data_url(std::string_view png);
// The PNG bytes of such a data URL when they are an acceptable icon.
std::optional<std::string> decode_png_data_url(std::string_view data_url);
// Stores the icon of a data URL in the cache; its name, or nothing.
std::optional<std::string> icon_data_url(shell::AppHandle& app, std::string_view data_url);

// The lowercase hexadecimal SHA-256 of "zembra.catalog.match.v1", NUL, bundle id.
std::string match_key(std::string_view bundle_id);

// Adds one catalog application's match-to-icon entry to `table`.
void collect_icon_hashes(const Json& app, std::unordered_map<std::string, std::string>& table);

// An "appicon" request: the bundle id of its path and the optional name of "s=".
struct IconRequest {
  std::string bundle_id;
  std::optional<std::string> name;
};
std::optional<IconRequest> parse_icon_uri(std::string_view uri);

// The icon's PNG bytes for a bundle id: the named file when valid, else the
// catalog's icon for the bundle id's match key.
std::optional<std::string> load_icon(shell::AppHandle& app, std::string_view bundle_id,
                                   const std::optional<std::string>& name);

// Answers one request of the scheme through `respond`.
void serve_icon(shell::AppHandle& app, const shell::SchemeRequest& request, const shell::SchemeResponder& respond);
// The scheme's handler: runs `serve_icon` as a task and returns at once.
void appicon_protocol(shell::AppHandle& app, shell::SchemeRequest request, shell::SchemeResponder respond);

}  // namespace tamrisk::app_icons
