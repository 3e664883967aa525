// The catalog of the maker's server: its applications as the front end sees
// them, the copy kept in "Catalog.json" (shown at once and when the server
// cannot be reached), the listing command, the sightings report, the icon
// uploads and downloads, and the cache of resolved catalog keys.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/dispatcher.hpp"
#include "server/client.hpp"
#include "shell/app_handle.hpp"
#include "util/json.hpp"

namespace tamrisk::catalog {

// One application of the catalog.
struct CatalogApp {
  std::string key;  // UUID layout, as the server sent it
  std::string name;
  std::optional<std::string> tag;
  std::string version;
  std::optional<std::string> group;
  std::string keywords;
  std::optional<std::string> icon_sha256;
  std::optional<std::string> match;

  // One element of the server's "apps", checked and cleaned; nothing when it
  // is to be skipped.
  static std::optional<CatalogApp> from_server(const Json& element);
  // The object of Catalog.json and of the documents, keys in their fixed order.
  Json to_json() const;
  bool operator==(const CatalogApp&) const = default;
};

// The content of "Catalog.json".
struct Cached {
  std::string origin;  // the server base URL it came from
  std::string revision;
  std::vector<std::string> groups;
  std::vector<CatalogApp> apps;
  bool operator==(const Cached&) const = default;
};

// The answer of `catalog_cached` and `catalog_list`.
struct CatalogDocument {
  bool available = true;
  bool stale = false;
  std::vector<std::string> groups;
  std::vector<CatalogApp> apps;
  Json to_json() const;
};

// Applications kept from one answer.
inline constexpr std::size_t kMaxApps = 1000;
// The answer limit of "/catalog".
inline constexpr std::size_t kCatalogLimit = 1000000;

// The words of `text` (split at runs of Unicode white space) joined by one
// space, cut to `limit` characters.
std::string clean_text(std::string_view text, std::size_t limit);

// 64 characters of 0-9 and a-f.
bool is_sha256_hex(std::string_view text);
// 36 characters: hexadecimal digits of either case, "-" at the 9th, 14th, 19th and 24th.
bool is_catalog_key(std::string_view text);

// The cleaned group names and accepted applications of a "/catalog" answer.
std::pair<std::vector<std::string>, std::vector<CatalogApp>> document_parts(const Json& answer);

// "Catalog.json" in the application-data folder; nothing when that folder is unknown.
std::optional<std::filesystem::path> catalog_path(shell::AppHandle& app);

// The file's text as a `Cached` made for `origin`; nothing for anything else.
std::optional<Cached> parse_cached(std::string_view bytes, std::string_view origin);
std::string encode_cached(const Cached& cached);  // compact JSON

// The stored catalog for `origin`, or nothing. Never changes the file.
std::optional<Cached> read_cached(shell::AppHandle& app, std::string_view origin);
// Stores the catalog through a unique temporary file; failures are ignored.
void write_cached(shell::AppHandle& app, const Cached& cached);

// The body of `catalog_cached`.
std::optional<CatalogDocument> cached_view(shell::AppHandle& app, std::string_view origin);
// The body of `catalog_list`.
app::CmdResult<CatalogDocument> catalog_list(shell::AppHandle& app, server::Client& client);

// Arguments of the sightings report and the icon upload.
struct SeenApp {
  std::string bundle_id;
  std::string app_store_id;
  std::string name;
  std::string version;
  bool placeholder = false;
};
struct SeenDevice {
  std::string model;
  std::string label;
};
struct IconItem {
  std::string bundle_id;
  std::string data_url;
};

struct IconUploadResult {
  std::vector<std::string> accepted;
  std::vector<std::string> failed;
  Json serialize() const;  // {"accepted", "failed"}
};

// Answer limits of "/catalog/sightings" and "/catalog/icons".
inline constexpr std::size_t kSightingsLimit = 64000;
inline constexpr std::size_t kIconsLimit = 16000;
// Icons taken by one catalog_icons call, and sent per request.
inline constexpr std::size_t kMaxIconItems = 16;
inline constexpr std::size_t kIconsPerBody = 2;
// Largest icon PNG, in bytes.
inline constexpr std::size_t kMaxIconBytes = 262144;

// 1 to 255 of A-Z, a-z, 0-9, ".", "_", "-".
bool is_bundle_id(std::string_view text);

// The body of "/catalog/sightings", or the invalid-argument error.
app::CmdResult<Json> build_sightings_request(std::string_view udid, const std::vector<SeenApp>& apps,
                                             const std::optional<SeenDevice>& device);
// One icon object {"bundle_id", "png"} of an upload body, or nothing.
std::optional<Json> icon_upload_item(const IconItem& item);

// The bodies of `catalog_report` and `catalog_icons`.
app::CmdResult<std::vector<std::string>> catalog_report(server::Client& client, std::string_view udid,
                                                        const std::vector<SeenApp>& apps,
                                                        const std::optional<SeenDevice>& device);
app::CmdResult<IconUploadResult> catalog_icons(server::Client& client, const std::vector<IconItem>& items);

// Icon ids asked of one catalog_icon_data call, and the icon download limit.
inline constexpr std::size_t kMaxIconIds = 48;

// The icon folder, created when missing; nothing when it cannot be had.
std::optional<std::filesystem::path> icons_dir(shell::AppHandle& app);
// One icon by id: the cached file when valid, else downloaded (twice at most,
// a second apart), verified and cached. Its data URL, or nothing.
std::optional<std::string> fetch_icon_task(server::Client& client, const std::optional<std::filesystem::path>& dir,
                                           const std::string& sha);
// The body of `catalog_icon_data`: one data URL or nothing per id, in order.
app::CmdResult<std::vector<std::optional<std::string>>> catalog_icon_data(shell::AppHandle& app,
                                                                        server::Client& client,
                                                                        const std::vector<std::string>& shas);

// Empties the cache of resolved catalog keys and its account binding.
void clear_cache();

// catalog_cached, catalog_list, catalog_report, catalog_take, catalog_icons, catalog_icon_data.
const std::vector<app::Command>& catalog_commands();

}  // namespace tamrisk::catalog

namespace tamrisk::app {

template <>
struct ArgReader<catalog::SeenApp> {
  static catalog::SeenApp read(const Json& v);
};
template <>
struct ArgReader<catalog::SeenDevice> {
  static catalog::SeenDevice read(const Json& v);
};
template <>
struct ArgReader<catalog::IconItem> {
  static catalog::IconItem read(const Json& v);
};

}  // namespace tamrisk::app
