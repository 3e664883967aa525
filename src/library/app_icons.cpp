#include "library/app_icons.hpp"

#include <sys/stat.h>

#include <mutex>
#include <unordered_map>

#include "library/catalog.hpp"
#include "library/server.hpp"
#include "platform/crypto.hpp"
#include "platform/runtime.hpp"
#include "util/atomic_file.hpp"

namespace tamrisk::app_icons {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFolderName = "CatalogIcons";
constexpr std::string_view kPrefix = "data:image/png;base64,";
constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
constexpr std::size_t kMinIconBytes = 8;
// Catalog.json as written holds at most 1000 applications of bounded texts.
constexpr std::size_t kMaxCatalogBytes = std::size_t(16) << 20;

constexpr std::string_view kCacheByName = "max-age=31536000, immutable";
constexpr std::string_view kCacheByBundle = "max-age=3600";

bool acceptable_png(std::string_view bytes) {
  return bytes.size() >= kMinIconBytes && bytes.size() <= catalog::kMaxIconBytes && bytes.starts_with(kSignature);
}

// What Catalog.json looked like when the match table was built.
struct Stamp {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  std::int64_t size = 0;
  bool operator==(const Stamp&) const = default;
};

std::optional<Stamp> stamp_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return Stamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
}

struct MatchTable {
  std::mutex mu;
  bool loaded = false;
  fs::path file;
  std::optional<Stamp> stamp;
  std::unordered_map<std::string, std::string> table;
};

MatchTable& match_table() {
  static MatchTable* t = new MatchTable();  // outlives every task
  return *t;
}

std::unordered_map<std::string, std::string> load_table(const fs::path& file) {
  std::unordered_map<std::string, std::string> table;
  std::string bytes;
  if (util::read_file(file, bytes, kMaxCatalogBytes)) return table;
  const auto doc = server::parse_answer(bytes);
  if (!doc || !doc->is_object()) return table;
  const auto apps = doc->find("apps");
  if (apps == doc->end() || !apps->is_array()) return table;
  for (const auto& app : *apps) collect_icon_hashes(app, table);
  return table;
}

// The icon name the catalog gives the match key, reloading the table when
// Catalog.json changed.
std::optional<std::string> icon_for_match(const fs::path& file, const std::string& match) {
  const auto now = stamp_of(file);
  auto& t = match_table();
  std::lock_guard lock(t.mu);
  const bool changed = !t.loaded || t.file != file || now.has_value() != t.stamp.has_value() ||
                       (now && t.stamp && !(*now == *t.stamp));
  if (changed) {
    t.table = load_table(file);
    t.file = file;
    t.stamp = now;
    t.loaded = true;
  }
  const auto found = t.table.find(match);
  if (found == t.table.end()) return std::nullopt;
  return found->second;
}

bool is_query_name(std::string_view s) { return catalog::is_sha256_hex(s); }

shell::SchemeResponse not_found() { return shell::SchemeResponse{404, "", {}, ""}; }

}  // namespace

std::optional<fs::path> icons_dir(shell::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kFolderName;
}

bool is_valid_icon(std::string_view bytes, std::string_view name) {
  return acceptable_png(bytes) && platform::sha256_hex(bytes) == name;
}

std::optional<std::string> read_verified_icon(const fs::path& file, std::string_view name) {
  std::string bytes;
  if (util::read_file(file, bytes, catalog::kMaxIconBytes + 1)) return std::nullopt;
  if (!is_valid_icon(bytes, name)) return std::nullopt;
  return bytes;
}

std::optional<std::string> read_cached_icon(const fs::path& dir, std::string_view name) {
  if (!catalog::is_sha256_hex(name)) return std::nullopt;
  return read_verified_icon(dir / (std::string(name) + ".png"), name);
}

bool store_icon(const fs::path& dir, std::string_view name, std::string_view bytes) {
  if (!catalog::is_sha256_hex(name)) return false;
  std::error_code ec;
  ec = util::create_private_dirs(dir);
  if (ec) return false;
  // A unique temporary file per writer: two stores of one icon never mix.
  return !util::write_file_atomic(dir / (std::string(name) + ".png"), bytes,
                                  {.sync = true, .mode = 0644, .unique_temp = true});
}

std::string png_data_url(std::string_view png) { return std::string(kPrefix) + platform::base64_encode(png); }

std::optional<std::string> decode_png_data_url(std::string_view data_url) {
  if (!data_url.starts_with(kPrefix)) return std::nullopt;
  auto png = platform::base64_decode(data_url.substr(kPrefix.size()));
  if (!png || !acceptable_png(*png)) return std::nullopt;
  return png;
}

std::optional<std::string> icon_data_url(shell::AppHandle& app, std::string_view data_url) {
  const auto png = decode_png_data_url(data_url);
  if (!png) return std::nullopt;
  const std::string name = platform::sha256_hex(*png);
  const auto dir = icons_dir(app);
  if (!dir) return std::nullopt;
  if (read_cached_icon(*dir, name)) return name;
  if (!store_icon(*dir, name, *png)) return std::nullopt;
  return name;
}

std::string match_key(std::string_view bundle_id) {
  std::string text = "zembra.catalog.match.v1";
  text.push_back('\0');
  text.append(bundle_id);
  return platform::sha256_hex(text);
}

void collect_icon_hashes(const Json& app, std::unordered_map<std::string, std::string>& table) {
  if (!app.is_object()) return;
  const auto match = app.find("match");
  const auto sha = app.find("iconSha256");
  if (match == app.end() || !match->is_string() || sha == app.end() || !sha->is_string()) return;
  if (!catalog::is_sha256_hex(sha->get_ref<const std::string&>())) return;
  table[match->get<std::string>()] = sha->get<std::string>();
}

std::optional<IconRequest> parse_icon_uri(std::string_view uri) {
  // appicon://localhost/<bundle id>[?query][#fragment]; only path and query count.
  if (const auto colon = uri.find(':'); colon != std::string_view::npos) uri.remove_prefix(colon + 1);
  if (uri.starts_with("//")) {
    uri.remove_prefix(2);
    const auto end = uri.find_first_of("/?#");
    uri.remove_prefix(end == std::string_view::npos ? uri.size() : end);
  }
  if (const auto hash = uri.find('#'); hash != std::string_view::npos) uri = uri.substr(0, hash);
  std::string_view query;
  if (const auto q = uri.find('?'); q != std::string_view::npos) {
    query = uri.substr(q + 1);
    uri = uri.substr(0, q);
  }
  if (uri.empty()) uri = "/";
  if (uri.front() != '/') return std::nullopt;
  const std::string_view bundle = uri.substr(1);
  if (!catalog::is_bundle_id(bundle)) return std::nullopt;
  IconRequest r{std::string(bundle), std::nullopt};
  if (query.starts_with("s=")) {
    const std::string_view name = query.substr(2);
    if (!is_query_name(name)) return std::nullopt;
    r.name = std::string(name);
  }
  return r;
}

std::optional<std::string> load_icon(shell::AppHandle& app, std::string_view bundle_id,
                                   const std::optional<std::string>& name) {
  const auto dir = icons_dir(app);
  if (!dir) return std::nullopt;
  if (name && catalog::is_sha256_hex(*name)) {
    if (auto png = read_cached_icon(*dir, *name)) return png;
  }
  if (!catalog::is_bundle_id(bundle_id)) return std::nullopt;
  const auto file = catalog::catalog_path(app);
  if (!file) return std::nullopt;
  const auto found = icon_for_match(*file, match_key(bundle_id));
  if (!found) return std::nullopt;
  return read_cached_icon(*dir, *found);
}

void serve_icon(shell::AppHandle& app, const shell::SchemeRequest& request, const shell::SchemeResponder& respond) {
  if (request.method != "GET") return respond(not_found());
  const auto parsed = parse_icon_uri(request.uri);
  if (!parsed) return respond(not_found());
  auto icon = load_icon(app, parsed->bundle_id, parsed->name);
  if (!icon) return respond(not_found());
  shell::SchemeResponse r;
  r.status = 200;
  r.mime = "image/png";
  r.headers = {{"Content-Type", "image/png"},
               {"X-Content-Type-Options", "nosniff"},
               // A named request is kept for a year, also when its bytes came
               // through the bundle id.
               {"Cache-Control", std::string(parsed->name ? kCacheByName : kCacheByBundle)}};
  r.body = std::move(*icon);
  respond(std::move(r));
}

void appicon_protocol(shell::AppHandle& app, shell::SchemeRequest request, shell::SchemeResponder respond) {
  platform::Runtime::get().spawn([&app, request = std::move(request), respond = std::move(respond)] {
    try {
      serve_icon(app, request, respond);
    } catch (const std::exception&) {
      respond(not_found());
    }
  });
}

}  // namespace tamrisk::app_icons
