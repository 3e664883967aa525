#include "library/catalog.hpp"

#include <mutex>
#include <unordered_map>

#include "library/library_file.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tamrisk::catalog {
namespace {

constexpr std::string_view kFileName = "Catalog.json";
constexpr std::string_view kInvalidRequest = "Некорректный запрос к библиотеке сервера.";
constexpr std::string_view kBadAnswer = "Сервер вернул некорректный ответ.";
// Far above the largest file catalog_list writes (1000 applications of
// bounded texts), so a foreign giant is never read whole.
constexpr std::size_t kMaxFileBytes = std::size_t(16) << 20;

constexpr std::size_t kNameChars = 120;
constexpr std::size_t kTagChars = 40;
constexpr std::size_t kVersionChars = 100;
constexpr std::size_t kKeywordsChars = 300;

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The member `name` of `object` when it is a string.
const std::string* string_member(const Json& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// A cleaned optional text: empty or not a string gives nothing.
std::optional<std::string> cleaned_label(const Json& object, std::string_view name, std::size_t limit) {
  const std::string* v = string_member(object, name);
  if (v == nullptr) return std::nullopt;
  std::string c = clean_text(*v, limit);
  if (c.empty()) return std::nullopt;
  return c;
}

std::optional<std::string> sha_member(const Json& object, std::string_view name) {
  const std::string* v = string_member(object, name);
  if (v == nullptr || !is_sha256_hex(*v)) return std::nullopt;
  return *v;
}

// Reading Catalog.json: required strings, optional string-or-null texts.
struct BadFile {};

const std::string& required_string(const Json& object, std::string_view name) {
  const std::string* v = string_member(object, name);
  if (v == nullptr) throw BadFile{};
  return *v;
}

std::optional<std::string> optional_string(const Json& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw BadFile{};
  return it->get<std::string>();
}

Json strings_json(const std::vector<std::string>& list) {
  Json a = Json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

Json apps_json(const std::vector<CatalogApp>& apps) {
  Json a = Json::array();
  for (const auto& app : apps) a.push_back(app.to_json());
  return a;
}

CatalogDocument document(bool stale, std::vector<std::string> groups, std::vector<CatalogApp> apps) {
  return CatalogDocument{true, stale, std::move(groups), std::move(apps)};
}

CatalogDocument stale_document(const Cached& cached) { return document(true, cached.groups, cached.apps); }

// The process-wide cache of resolved catalog keys, bound to one Apple account.
struct ResolvedApp {
  std::string key;
  std::string bundle_id;
  std::string app_store_id;
};

struct ResolveCache {
  std::mutex mu;
  std::optional<std::string> account;
  std::unordered_map<std::string, ResolvedApp> entries;
};

ResolveCache& resolve_cache() {
  static ResolveCache* cache = new ResolveCache();  // outlives every task
  return *cache;
}

}  // namespace

std::string clean_text(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t count = 0;
  bool gap = false;
  util::for_each_code_point(text, [&](char32_t cp) {
    if (util::is_white_space(cp)) {
      gap = count > 0;
      return true;
    }
    if (gap) {
      if (count >= limit) return false;
      out.push_back(' ');
      ++count;
      gap = false;
    }
    if (count >= limit) return false;
    util::append_utf8(out, cp);
    ++count;
    return true;
  });
  return out;
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_catalog_key(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

std::optional<CatalogApp> CatalogApp::from_server(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  const std::string* key = string_member(element, "key");
  if (key == nullptr || !is_catalog_key(*key)) return std::nullopt;
  const std::string* name = string_member(element, "name");
  if (name == nullptr) return std::nullopt;
  CatalogApp app;
  app.name = clean_text(*name, kNameChars);
  if (app.name.empty()) return std::nullopt;
  app.key = *key;
  app.tag = cleaned_label(element, "tag", kTagChars);
  if (const std::string* v = string_member(element, "version")) app.version = clean_text(*v, kVersionChars);
  app.group = cleaned_label(element, "group", kTagChars);
  if (const std::string* v = string_member(element, "keywords")) app.keywords = clean_text(*v, kKeywordsChars);
  app.icon_sha256 = sha_member(element, "icon_sha256");
  app.match = sha_member(element, "match");
  return app;
}

Json CatalogApp::to_json() const {
  Json o = Json::object();
  o["key"] = key;
  o["name"] = name;
  o["tag"] = json_or_null(tag);
  o["version"] = version;
  o["group"] = json_or_null(group);
  o["keywords"] = keywords;
  o["iconSha256"] = json_or_null(icon_sha256);
  o["match"] = json_or_null(match);
  return o;
}

Json CatalogDocument::to_json() const {
  Json o = Json::object();
  o["available"] = available;
  o["stale"] = stale;
  o["groups"] = strings_json(groups);
  o["apps"] = apps_json(apps);
  return o;
}

std::pair<std::vector<std::string>, std::vector<CatalogApp>> document_parts(const Json& answer) {
  std::vector<std::string> groups;
  std::vector<CatalogApp> apps;
  if (!answer.is_object()) return {};
  if (const auto g = answer.find("groups"); g != answer.end() && g->is_array()) {
    for (const auto& e : *g)
      if (e.is_string()) groups.push_back(clean_text(e.get_ref<const std::string&>(), kTagChars));
  }
  if (const auto a = answer.find("apps"); a != answer.end() && a->is_array()) {
    for (const auto& e : *a) {
      if (apps.size() >= kMaxApps) break;
      if (auto app = CatalogApp::from_server(e)) apps.push_back(std::move(*app));
    }
  }
  return {std::move(groups), std::move(apps)};
}

std::optional<std::filesystem::path> catalog_path(shell::AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kFileName;
}

std::optional<Cached> parse_cached(std::string_view bytes, std::string_view origin) {
  auto doc = library::parse_strict_json(bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json& o = doc.value();
  try {
    Cached c;
    c.origin = required_string(o, "origin");
    if (c.origin != origin) return std::nullopt;
    c.revision = required_string(o, "revision");
    const auto groups = o.find("groups");
    const auto apps = o.find("apps");
    if (groups == o.end() || !groups->is_array() || apps == o.end() || !apps->is_array()) return std::nullopt;
    for (const auto& g : *groups) {
      if (!g.is_string()) return std::nullopt;
      c.groups.push_back(g.get<std::string>());
    }
    for (const auto& a : *apps) {
      if (!a.is_object()) return std::nullopt;
      CatalogApp app;
      app.key = required_string(a, "key");
      app.name = required_string(a, "name");
      app.tag = optional_string(a, "tag");
      app.version = required_string(a, "version");
      app.group = optional_string(a, "group");
      app.keywords = required_string(a, "keywords");
      app.icon_sha256 = optional_string(a, "iconSha256");
      app.match = optional_string(a, "match");
      c.apps.push_back(std::move(app));
    }
    return c;
  } catch (const BadFile&) {
    return std::nullopt;
  }
}

std::string encode_cached(const Cached& cached) {
  Json o = Json::object();
  o["origin"] = cached.origin;
  o["revision"] = cached.revision;
  o["groups"] = strings_json(cached.groups);
  o["apps"] = apps_json(cached.apps);
  return o.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Cached> read_cached(shell::AppHandle& app, std::string_view origin) {
  const auto path = catalog_path(app);
  if (!path) return std::nullopt;
  std::string bytes;
  if (util::read_file(*path, bytes, kMaxFileBytes)) return std::nullopt;
  return parse_cached(bytes, origin);
}

void write_cached(shell::AppHandle& app, const Cached& cached) {
  const auto path = catalog_path(app);
  if (!path) return;
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return;
  // Unique temporary names keep two overlapping listings from mixing their
  // bytes; the last rename wins whole.
  (void)util::write_file_atomic(*path, encode_cached(cached), {.sync = true, .mode = 0644, .unique_temp = true});
}

std::optional<CatalogDocument> cached_view(shell::AppHandle& app, std::string_view origin) {
  auto cached = read_cached(app, origin);
  if (!cached) return std::nullopt;
  return stale_document(*cached);
}

app::CmdResult<CatalogDocument> catalog_list(shell::AppHandle& app, server::Client& client) {
  const std::string& origin = client.settings().base_url;
  const auto stored = read_cached(app, origin);
  const std::string since = stored && is_sha256_hex(stored->revision) ? stored->revision : std::string();

  auto answer = client.request_with_retry(server::ServerRequest{"GET", "/catalog?since=" + since, {}, kCatalogLimit});
  if (!answer) {
    if (stored) return stale_document(*stored);
    return util::Err{std::move(answer).error()};
  }
  const Json& a = answer.value();
  const std::string* revision = a.is_object() ? string_member(a, "revision") : nullptr;
  if (revision == nullptr || !is_sha256_hex(*revision)) return app::fail("invalid_request", std::string(kInvalidRequest));

  const auto unchanged = a.find("unchanged");
  if (unchanged != a.end() && *unchanged == Json(true)) {
    // "Unchanged" only holds for the revision we have; any other such answer
    // cannot be trusted to replace what is stored.
    if (!stored || stored->revision != *revision) {
      if (stored) return stale_document(*stored);
      return app::fail("server", std::string(kBadAnswer));
    }
    write_cached(app, *stored);
    return document(false, stored->groups, stored->apps);
  }
  auto [groups, apps] = document_parts(a);
  Cached fresh{origin, *revision, std::move(groups), std::move(apps)};
  write_cached(app, fresh);
  return document(false, std::move(fresh.groups), std::move(fresh.apps));
}

void clear_cache() {
  auto& cache = resolve_cache();
  std::lock_guard lock(cache.mu);
  cache.account.reset();
  cache.entries.clear();
}

const std::vector<app::Command>& catalog_commands() {
  static const std::vector<app::Command> table = {
      {"catalog_cached", app::Runs::sync,
       [](app::Call& c) {
         auto view = cached_view(c.app(), server::Client::process()->settings().base_url);
         return app::ok(view ? view->to_json() : Json(nullptr));
       }},
      {"catalog_list", app::Runs::async,
       [](app::Call& c) {
         return app::answer(catalog_list(c.app(), *server::Client::process()),
                            [](CatalogDocument&& d) { return d.to_json(); });
       }},
  };
  return table;
}

}  // namespace tamrisk::catalog
