#include "library/catalog.hpp"

#include <algorithm>
#include <future>
#include <system_error>
#include <unordered_set>

#include "library/app_icons.hpp"
#include "library/catalog_resolve.hpp"
#include "library/library_file.hpp"
#include "platform/crypto.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tamrisk::catalog {
namespace {

constexpr std::string_view kFileName = "Catalog.json";
constexpr std::string_view kInvalidRequest = "Некорректный запрос к библиотеке сервера.";
// Far above the largest file catalog_list writes (1000 applications of
// bounded texts), so a foreign giant is never read whole.
constexpr std::size_t kMaxFileBytes = std::size_t(16) << 20;

constexpr std::size_t kNameChars = 120;
constexpr std::size_t kTagChars = 40;
constexpr std::size_t kVersionChars = 100;
constexpr std::size_t kKeywordsChars = 300;
constexpr std::size_t kLabelChars = 60;
constexpr std::size_t kMaxSightingApps = 300;
constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// 1 to 20 decimal digits, the first not "0".
bool is_store_id(std::string_view text) {
  if (text.empty() || text.size() > 20 || text.front() == '0') return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// 1 to 40 of letters, digits and ",", as "iPhone14,5".
bool is_model(std::string_view text) {
  if (text.empty() || text.size() > 40) return false;
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ',')) return false;
  return true;
}

bool is_png(std::string_view bytes) {
  return bytes.size() >= kPngSignature.size() && bytes.size() <= kMaxIconBytes && bytes.starts_with(kPngSignature);
}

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
  ec = util::create_private_dirs(path->parent_path());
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

  // "Unchanged" keeps only the revision we hold; for any other the answer
  // itself is the catalog, whatever parts it carries.
  const auto unchanged = a.find("unchanged");
  if (unchanged != a.end() && *unchanged == Json(true) && stored && stored->revision == *revision) {
    write_cached(app, *stored);
    return document(false, stored->groups, stored->apps);
  }
  auto [groups, apps] = document_parts(a);
  Cached fresh{origin, *revision, std::move(groups), std::move(apps)};
  write_cached(app, fresh);
  return document(false, std::move(fresh.groups), std::move(fresh.apps));
}

app::CmdResult<Json> build_sightings_request(std::string_view udid, const std::vector<SeenApp>& apps,
                                             const std::optional<SeenDevice>& device) {
  auto invalid = [] { return app::fail("invalid_request", std::string(kInvalidRequest)); };
  if (udid.size() != 25 && udid.size() != 40) return invalid();
  for (char c : udid)
    if (util::hex_digit(c) < 0 && c != '-') return invalid();
  if (apps.empty() || apps.size() > kMaxSightingApps) return invalid();
  Json list = Json::array();
  std::unordered_set<std::string_view> seen;
  for (const auto& a : apps) {
    if (!is_bundle_id(a.bundle_id) || !is_store_id(a.app_store_id) || !seen.insert(a.bundle_id).second)
      return invalid();
    std::string name = clean_text(a.name, kNameChars);
    if (name.empty()) name = clean_text(a.bundle_id, kNameChars);
    // Keys in byte order, as the server's canonical bodies have them.
    Json o = Json::object();
    o["app_store_id"] = a.app_store_id;
    o["bundle_id"] = a.bundle_id;
    o["name"] = std::move(name);
    o["placeholder"] = a.placeholder;
    o["version"] = clean_text(a.version, kVersionChars);
    list.push_back(std::move(o));
  }
  Json body = Json::object();
  body["apps"] = std::move(list);
  if (device && is_model(device->model)) {
    std::string label = clean_text(device->label, kLabelChars);
    if (!label.empty()) body["label"] = std::move(label);
    body["model"] = device->model;
  }
  body["udid"] = std::string(udid);
  return body;
}

std::optional<Json> icon_upload_item(const IconItem& item) {
  if (!item.data_url.starts_with(kPngDataUrlPrefix)) return std::nullopt;
  const std::string_view text = std::string_view(item.data_url).substr(kPngDataUrlPrefix.size());
  const auto png = platform::base64_decode(text);
  if (!png || !is_bundle_id(item.bundle_id) || !is_png(*png)) return std::nullopt;
  Json o = Json::object();
  o["bundle_id"] = item.bundle_id;
  o["png"] = std::string(text);
  return o;
}

Json IconUploadResult::serialize() const {
  Json o = Json::object();
  o["accepted"] = strings_json(accepted);
  o["failed"] = strings_json(failed);
  return o;
}

app::CmdResult<std::vector<std::string>> catalog_report(server::Client& client, std::string_view udid,
                                                        const std::vector<SeenApp>& apps,
                                                        const std::optional<SeenDevice>& device) {
  auto body = build_sightings_request(udid, apps, device);
  if (!body) return util::Err{std::move(body).error()};
  auto send = [&client](Json b) {
    return client.request_with_retry(server::ServerRequest{"POST", "/catalog/sightings", std::move(b), kSightingsLimit});
  };
  const bool with_model = body->contains("model");
  auto answer = send(std::move(body).value());
  if (!answer && answer.error().code == "refused" && with_model) {
    // The server may not know the model: the report goes again without it.
    answer = send(build_sightings_request(udid, apps, std::nullopt).value());
  }
  if (!answer) return util::Err{std::move(answer).error()};
  std::unordered_set<std::string_view> asked;
  for (const auto& a : apps) asked.insert(a.bundle_id);
  std::vector<std::string> wanted;
  const Json& a = answer.value();
  if (a.is_object()) {
    const auto need = a.find("need_icons");
    if (need != a.end() && need->is_array())
      for (const auto& e : *need)
        if (e.is_string() && asked.contains(e.get_ref<const std::string&>())) wanted.push_back(e.get<std::string>());
  }
  return wanted;
}

app::CmdResult<IconUploadResult> catalog_icons(server::Client& client, const std::vector<IconItem>& items) {
  if (items.size() > kMaxIconItems) return app::fail("invalid_request", std::string(kInvalidRequest));
  std::vector<Json> icons;
  for (const auto& item : items)
    if (auto o = icon_upload_item(item)) icons.push_back(std::move(*o));
  IconUploadResult result;
  for (std::size_t i = 0; i < icons.size(); i += kIconsPerBody) {
    Json pair = Json::array();
    for (std::size_t k = i; k < std::min(icons.size(), i + kIconsPerBody); ++k) pair.push_back(icons[k]);
    auto answer = client.request_with_retry(
        server::ServerRequest{"POST", "/catalog/icons", Json{{"icons", pair}}, kIconsLimit});
    if (!answer) {
      for (const auto& icon : pair) result.failed.push_back(icon["bundle_id"].get<std::string>());
      continue;
    }
    const Json& a = answer.value();
    if (!a.is_object()) continue;
    const auto accepted = a.find("accepted");
    if (accepted == a.end() || !accepted->is_array()) continue;
    for (const auto& e : *accepted)
      if (e.is_string()) result.accepted.push_back(e.get<std::string>());
  }
  return result;
}

std::optional<std::filesystem::path> icons_dir(shell::AppHandle& app) {
  auto dir = app_icons::icons_dir(app);
  if (!dir) return std::nullopt;
  std::error_code ec;
  ec = util::create_private_dirs(*dir);
  if (ec || !std::filesystem::is_directory(*dir, ec)) return std::nullopt;
  return dir;
}

std::optional<std::string> fetch_icon_task(server::Client& client, const std::optional<std::filesystem::path>& dir,
                                           const std::string& sha) {
  if (dir) {
    if (auto png = app_icons::read_cached_icon(*dir, sha)) return app_icons::png_data_url(*png);
  }
  const std::string path = "/catalog/icons/" + sha + ".png";
  auto bytes = client.fetch_file(path, kMaxIconBytes);
  if (!bytes) {
    client.pause(std::chrono::seconds(1));
    bytes = client.fetch_file(path, kMaxIconBytes);
  }
  if (!bytes || !app_icons::is_valid_icon(bytes.value(), sha)) return std::nullopt;
  if (dir) (void)app_icons::store_icon(*dir, sha, bytes.value());
  return app_icons::png_data_url(bytes.value());
}

app::CmdResult<std::vector<std::optional<std::string>>> catalog_icon_data(shell::AppHandle& app,
                                                                        server::Client& client,
                                                                        const std::vector<std::string>& shas) {
  if (shas.size() > kMaxIconIds || !std::all_of(shas.begin(), shas.end(), [](const auto& s) { return is_sha256_hex(s); }))
    return app::fail("invalid_request", std::string(kInvalidRequest));
  const auto dir = icons_dir(app);
  std::vector<std::future<std::optional<std::string>>> tasks;
  tasks.reserve(shas.size());
  for (const auto& sha : shas) {
    try {
      tasks.push_back(std::async(std::launch::async, [&client, &dir, sha] { return fetch_icon_task(client, dir, sha); }));
    } catch (const std::system_error&) {
      tasks.emplace_back();  // no thread for it: that icon stays null
    }
  }
  std::vector<std::optional<std::string>> urls(shas.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (!tasks[i].valid()) continue;
    try {
      urls[i] = tasks[i].get();
    } catch (const std::exception&) {
      urls[i].reset();
    }
  }
  return urls;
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
      {"catalog_report", app::Runs::async,
       [](app::Call& c) {
         const auto udid = c.arg<std::string>("udid");
         const auto apps = c.arg<std::vector<SeenApp>>("apps");
         const auto device = c.arg<std::optional<SeenDevice>>("device");
         return app::answer(catalog_report(*server::Client::process(), udid, apps, device),
                            [](std::vector<std::string>&& ids) { return strings_json(ids); });
       }},
      {"catalog_icon_data", app::Runs::async,
       [](app::Call& c) {
         const auto shas = c.arg<std::vector<std::string>>("shas");
         return app::answer(catalog_icon_data(c.app(), *server::Client::process(), shas),
                            [](std::vector<std::optional<std::string>>&& urls) {
                              Json a = Json::array();
                              for (auto& u : urls) a.push_back(json_or_null(u));
                              return a;
                            });
       }},
      {"catalog_take", app::Runs::async,
       [](app::Call& c) {
         const auto keys = c.arg<std::vector<std::string>>("keys");
         const auto client = server::Client::process();
         auto taken = catalog_take(
             keys, [] { return downloads::account_status(); },
             [&client](const std::vector<std::string>& batch) { return resolve(*client, batch); });
         return app::answer(std::move(taken), [](std::vector<ResolvedApp>&& apps) {
           Json a = Json::array();
           for (const auto& app : apps) a.push_back(app.to_take_item());
           return a;
         });
       }},
      {"catalog_icons", app::Runs::async,
       [](app::Call& c) {
         const auto items = c.arg<std::vector<IconItem>>("items");
         return app::answer(catalog_icons(*server::Client::process(), items),
                            [](IconUploadResult&& r) { return r.serialize(); });
       }},
  };
  return table;
}

}  // namespace tamrisk::catalog

namespace tamrisk::app {
namespace {

// The fields of one argument record; anything else is refused naming the record.
class RecordReader {
 public:
  RecordReader(const Json& v, std::string_view record) : v_(v), record_(record) {
    if (!v.is_object()) fail("получено: " + json_type_name(v));
  }
  std::string text(std::string_view key) const {
    const Json& f = field(key);
    if (!f.is_string()) fail("поле " + std::string(key) + ": ожидалась строка");
    return f.get<std::string>();
  }
  bool flag(std::string_view key) const {
    const Json& f = field(key);
    if (!f.is_boolean()) fail("поле " + std::string(key) + ": ожидалось логическое значение");
    return f.get<bool>();
  }

 private:
  const Json& field(std::string_view key) const {
    const auto it = v_.find(key);
    if (it == v_.end()) fail("нет поля " + std::string(key));
    return *it;
  }
  [[noreturn]] void fail(const std::string& what) const {
    throw ArgTypeError("ожидалась запись struct " + std::string(record_) + ": " + what);
  }
  const Json& v_;
  std::string_view record_;
};

}  // namespace

catalog::SeenApp ArgReader<catalog::SeenApp>::read(const Json& v) {
  const RecordReader r(v, "SeenApp");
  return {r.text("bundleId"), r.text("appStoreId"), r.text("name"), r.text("version"), r.flag("placeholder")};
}

catalog::SeenDevice ArgReader<catalog::SeenDevice>::read(const Json& v) {
  const RecordReader r(v, "SeenDevice");
  return {r.text("model"), r.text("label")};
}

catalog::IconItem ArgReader<catalog::IconItem>::read(const Json& v) {
  const RecordReader r(v, "IconItem");
  return {r.text("bundleId"), r.text("dataUrl")};
}

}  // namespace tamrisk::app
