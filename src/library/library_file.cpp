#include "library/library_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "core/command_error.hpp"
#include "core/dispatcher.hpp"
#include "util/atomic_file.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace tamrisk::library {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReadFailed = "Не удалось прочитать библиотеку: ";
constexpr std::string_view kDamaged = "Библиотека повреждена. Файл сохранён без изменений: ";
constexpr std::string_view kUnsupported = "Неподдерживаемая версия библиотеки; файл не изменён";
constexpr std::string_view kBadPath = "Некорректный путь библиотеки";
constexpr std::string_view kFolderFailed = "Не удалось создать папку библиотеки: ";
constexpr std::string_view kSaveFailed = "Не удалось сохранить библиотеку: ";

// ---------------------------------------------------------------------------
// Record readers.

[[noreturn]] void fail(std::string what) { throw RecordError{"", std::move(what)}; }

// Runs `read` on a member value; an error inside gets the member's name in front.
template <class F>
auto within(std::string_view step, F&& read) -> decltype(read()) {
  try {
    return read();
  } catch (RecordError& e) {
    if (e.where.empty() || e.where.front() == '[') {
      e.where = std::string(step) + e.where;
    } else {
      e.where = std::string(step) + "." + e.where;
    }
    throw;
  }
}

const Json::object_t& record(const Json& v, const char* name) {
  if (!v.is_object()) fail(std::string("ожидался struct ") + name + ", получено: " + app::json_type_name(v));
  return v.get_ref<const Json::object_t&>();
}

std::string text_of(const Json& v) {
  if (!v.is_string()) fail("ожидалась строка, получено: " + app::json_type_name(v));
  return v.get<std::string>();
}

std::optional<std::string> optional_text_of(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return text_of(v);
}

template <class T, class F>
std::vector<T> records_of(const Json& v, F&& read) {
  if (!v.is_array()) fail("ожидался массив, получено: " + app::json_type_name(v));
  std::vector<T> out;
  out.reserve(v.size());
  std::size_t i = 0;
  for (const auto& e : v) {
    std::string where(1, '[');  // appended: "[" + std::string warns falsely in g++ 12 at -O3
    where += std::to_string(i);
    where += ']';
    out.push_back(within(where, [&] { return read(e); }));
    ++i;
  }
  return out;
}

std::vector<std::string> texts_of(const Json& v) {
  if (!v.is_array()) fail("ожидался массив строк, получено: " + app::json_type_name(v));
  return records_of<std::string>(v, text_of);
}

std::uint32_t u32_of(const Json& v) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 0xFFFFFFFF)
    return static_cast<std::uint32_t>(v.get<std::int64_t>());
  fail("ожидалось целое число от 0 до 4294967295, получено: " + (v.is_number() ? v.dump() : app::json_type_name(v)));
}

LibrarySource source_of(const Json& v) {
  const std::string s = text_of(v);
  if (s == "manual") return LibrarySource::manual;
  if (s == "installed") return LibrarySource::installed;
  // Quoted shortened: a hand-edited file may hold anything here.
  fail("неизвестное значение «" + util::take_printable(s, 40) + "», ожидалось manual или installed");
}

const char* source_text(LibrarySource s) { return s == LibrarySource::installed ? "installed" : "manual"; }

// Walks the members of a record once, calling `on(key, value)` for each, then
// checks that every required key was seen.
template <std::size_t N, class F>
void members(const Json::object_t& obj, const char* (&names)[N], std::size_t required, F&& on) {
  bool seen[N] = {};
  for (const auto& member : obj) {
    const std::string& k = member.first;
    const Json& v = member.second;
    for (std::size_t i = 0; i < N; ++i) {
      if (k == names[i]) {
        seen[i] = true;
        within(k, [&] { on(i, v); });
        break;
      }
    }
  }
  for (std::size_t i = 0; i < N; ++i)
    if ((required >> i & 1) && !seen[i]) fail(std::string("нет обязательного поля ") + names[i]);
}

constexpr std::size_t bits(std::initializer_list<int> indices) {
  std::size_t mask = 0;
  for (int i : indices) mask |= std::size_t(1) << i;
  return mask;
}

}  // namespace

LibraryVersion read_version(const Json& value) {
  static const char* names[] = {"externalVersionId", "version", "seenAt"};
  LibraryVersion out;
  members(record(value, "LibraryVersion"), names, bits({0, 1, 2}), [&](std::size_t i, const Json& v) {
    std::string t = text_of(v);
    (i == 0 ? out.external_version_id : i == 1 ? out.version : out.seen_at) = std::move(t);
  });
  return out;
}

LibraryGroup read_group(const Json& value) {
  static const char* names[] = {"id", "name"};
  LibraryGroup out;
  members(record(value, "LibraryGroup"), names, bits({0, 1}),
          [&](std::size_t i, const Json& v) { (i == 0 ? out.id : out.name) = text_of(v); });
  return out;
}

VersionSighting read_sighting(const Json& value) {
  static const char* names[] = {"bundleId", "appStoreId", "externalVersionId", "version"};
  VersionSighting out;
  std::string* fields[] = {&out.bundle_id, &out.app_store_id, &out.external_version_id, &out.version};
  members(record(value, "VersionSighting"), names, bits({0, 1, 2, 3}),
          [&](std::size_t i, const Json& v) { *fields[i] = text_of(v); });
  return out;
}

LibraryApp read_app(const Json& value) {
  static const char* names[] = {"bundleId", "name",     "version",   "appStoreId",      "icon",    "accounts",
                                "groupId",  "savedAt",  "updatedAt", "source",          "lastInstalledAt", "versions"};
  LibraryApp out;
  members(record(value, "LibraryApp"), names, bits({0, 1, 2, 7, 8, 9}), [&](std::size_t i, const Json& v) {
    switch (i) {
      case 0: out.bundle_id = text_of(v); break;
      case 1: out.name = text_of(v); break;
      case 2: out.version = text_of(v); break;
      case 3: out.app_store_id = optional_text_of(v); break;
      case 4: out.icon = optional_text_of(v); break;
      case 5: out.accounts = texts_of(v); break;
      case 6: out.group_id = optional_text_of(v); break;
      case 7: out.saved_at = text_of(v); break;
      case 8: out.updated_at = text_of(v); break;
      case 9: out.source = source_of(v); break;
      case 10: out.last_installed_at = optional_text_of(v); break;
      default: out.versions = records_of<LibraryVersion>(v, read_version); break;
    }
  });
  return out;
}

LibraryData read_data(const Json& value) {
  static const char* names[] = {"schemaVersion", "groups", "apps", "path"};
  LibraryData out;
  members(record(value, "LibraryData"), names, bits({0, 1, 2}), [&](std::size_t i, const Json& v) {
    switch (i) {
      case 0: out.schema_version = u32_of(v); break;
      case 1: out.groups = records_of<LibraryGroup>(v, read_group); break;
      case 2: out.apps = records_of<LibraryApp>(v, read_app); break;
      default: out.path = optional_text_of(v); break;
    }
  });
  return out;
}

namespace {

Json version_json(const LibraryVersion& v) {
  Json j = Json::object();
  j["externalVersionId"] = v.external_version_id;
  j["version"] = v.version;
  j["seenAt"] = v.seen_at;
  return j;
}

Json group_json(const LibraryGroup& g) {
  Json j = Json::object();
  j["id"] = g.id;
  j["name"] = g.name;
  return j;
}

Json file_json(const LibraryData& data) {
  Json j = Json::object();
  j["schemaVersion"] = data.schema_version;
  Json groups = Json::array();
  for (const auto& g : data.groups) groups.push_back(group_json(g));
  j["groups"] = std::move(groups);
  Json apps = Json::array();
  for (const auto& a : data.apps) apps.push_back(app_json(a));
  j["apps"] = std::move(apps);
  return j;
}

}  // namespace

Json app_json(const LibraryApp& a) {
  Json j = Json::object();
  j["bundleId"] = a.bundle_id;
  j["name"] = a.name;
  j["version"] = a.version;
  j["appStoreId"] = json_or_null(a.app_store_id);
  j["icon"] = json_or_null(a.icon);
  j["accounts"] = a.accounts;
  j["groupId"] = json_or_null(a.group_id);
  j["savedAt"] = a.saved_at;
  j["updatedAt"] = a.updated_at;
  j["source"] = source_text(a.source);
  j["lastInstalledAt"] = json_or_null(a.last_installed_at);
  Json versions = Json::array();
  for (const auto& v : a.versions) versions.push_back(version_json(v));
  j["versions"] = std::move(versions);
  return j;
}

Json snapshot_json(const LibraryData& data) {
  Json j = file_json(data);
  if (data.path) j["path"] = *data.path;
  return j;
}

std::string encode_file(const LibraryData& data) { return file_json(data).dump(2); }

util::Result<LibraryData, std::string> parse_file(std::string_view bytes, const fs::path& path) {
  const auto damaged = [&](const std::string& detail) {
    return util::Err{std::string(kDamaged) + util::utf8_lossy(path.string()) + " (" + detail + ")"};
  };
  auto doc = util::parse_json(bytes, {.refuse_duplicate_keys = true});
  if (!doc) return damaged(doc.error());
  LibraryData data;
  try {
    data = read_data(*doc);
  } catch (const RecordError& e) {
    return damaged(e.text());
  }
  // Checked only once the whole document has read.
  if (data.schema_version != 1) return util::Err{std::string(kUnsupported)};
  data.path = util::utf8_lossy(path.string());
  return data;
}

util::Result<fs::path, std::string> library_path(shell::AppHandle& app) {
  const auto dir = app.app_data_dir();
  if (!dir) return util::Err{std::string(app::kNoDataFolderText)};
  return *dir / "Library" / "library.json";
}

util::Result<LibraryData, std::string> load(const fs::path& path) {
  std::string bytes;
  if (const auto ec = util::read_file(path, bytes)) {
    if (ec == std::errc::no_such_file_or_directory) {
      LibraryData empty;
      empty.path = util::utf8_lossy(path.string());
      return empty;
    }
    return util::Err{std::string(kReadFailed) + ec.message()};
  }
  return parse_file(bytes, path);
}

namespace {

// Makes `dir` and every missing folder above it, each private to the user, and
// tightens `dir` itself when it already exists with wider rights.
std::error_code make_private_folder(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid() && ::chmod(dir.c_str(), 0700) != 0)
      return {errno, std::generic_category()};
    return {};
  }
  if (errno != ENOENT) return {errno, std::generic_category()};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    struct stat parent {};
    if (::stat(dir.parent_path().c_str(), &parent) != 0) {
      if (errno != ENOENT) return {errno, std::generic_category()};
      if (auto ec = make_private_folder(dir.parent_path())) return ec;
    } else if (!S_ISDIR(parent.st_mode)) {
      return std::make_error_code(std::errc::not_a_directory);
    }
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  return {};
}

}  // namespace

util::Result<util::Unit, std::string> save(const fs::path& path, const LibraryData& data) {
  if (!path.has_parent_path() || path.parent_path() == path) return util::Err{std::string(kBadPath)};
  if (const auto ec = make_private_folder(path.parent_path()))
    return util::Err{std::string(kFolderFailed) + ec.message()};
  std::string bytes;
  try {
    bytes = encode_file(data);
  } catch (const nlohmann::json::exception& e) {
    return util::Err{std::string(e.what())};
  }
  // The file holds the user's Apple ID addresses: it is born 0600, never
  // widened and narrowed afterwards.
  const auto ec = util::write_file_atomic(path, bytes, {.sync = true, .mode = 0600, .unique_temp = true});
  if (ec) return util::Err{std::string(kSaveFailed) + ec.message()};
  return util::Unit{};
}

util::Result<Json, std::string> parse_strict_json(std::string_view text) {
  return util::parse_json(text, {.refuse_duplicate_keys = true});
}

}  // namespace tamrisk::library
