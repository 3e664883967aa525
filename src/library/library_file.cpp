#include "library/library_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <unordered_set>

#include "app/dispatcher.hpp"
#include "util/atomic_file.hpp"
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
constexpr std::string_view kNoDataFolder = "Не удалось определить папку приложения.";

// Far beyond any real library (its records nest five deep), low enough that
// no reader of the document runs out of stack.
constexpr std::size_t kMaxDepth = 256;

// ---------------------------------------------------------------------------
// Strict reading: the text becomes a JSON value only when it is one JSON
// document with no key given twice in an object and no deeper nesting than
// kMaxDepth. Failures name their line and column.

// Hands the parser one byte at a time and remembers the last one it read, so
// the reader knows where in the text a callback stands.
struct TrackingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  const char** last = nullptr;

  reference operator*() const {
    *last = at;
    return *at;
  }
  TrackingIterator& operator++() {
    ++at;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++at;
    return old;
  }
  bool operator==(const TrackingIterator& other) const { return at == other.at; }
  bool operator!=(const TrackingIterator& other) const { return at != other.at; }
};

// "строка L, столбец C" for the byte at `offset` (columns count characters).
std::string position_text(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::size_t column = 1;
  for (std::size_t i = line_start; i < offset; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  return "строка " + std::to_string(line) + ", столбец " + std::to_string(column);
}

class StrictReader : public nlohmann::json_sax<Json> {
 public:
  explicit StrictReader(std::string_view text) : text_(text), last_(text.data()) {}

  const char** last() { return &last_; }
  Json& root() { return root_; }
  const std::string& error() const { return error_; }

  bool null() override { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) override { return put(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) override { return put(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)) != nullptr; }
  bool string(string_t& v) override { return put(Json(std::move(v))) != nullptr; }
  bool binary(binary_t&) override { return fail_here("двоичные данные не допускаются"); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Frame& f = frames_.back();
    if (!f.keys.insert(k).second) return fail_here("поле " + k + " указано дважды");
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    // `position` counts the characters read, the offending one included.
    if (position > text_.size()) {
      error_ = position_text(text_, text_.size()) + ": неожиданный конец данных";
    } else {
      error_ = position_text(text_, position == 0 ? 0 : position - 1) + ": ошибка синтаксиса JSON";
    }
    return false;
  }

 private:
  struct Frame {
    Json* value;
    std::unordered_set<std::string> keys;
  };

  // Places a value in the open container (or as the document) and answers
  // where it now lives.
  Json* put(Json v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *frames_.back().value;
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Json::array_t&>();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    // The key is known to be new: append without the object's linear search.
    auto& members = parent.get_ref<Json::object_t&>();
    members.Container::emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }

  bool open(Json empty) {
    if (frames_.size() >= kMaxDepth) return fail_here("слишком глубокая вложенность");
    Json* where = put(std::move(empty));
    frames_.push_back(Frame{where, {}});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  bool fail_here(std::string what) {
    error_ = position_text(text_, static_cast<std::size_t>(last_ - text_.data())) + ": " + what;
    return false;
  }

  std::string_view text_;
  const char* last_;
  Json root_;
  std::vector<Frame> frames_;
  std::string key_;
  std::string error_;
};

util::Result<Json, std::string> parse_strict(std::string_view text) {
  StrictReader reader(text);
  const TrackingIterator first{text.data(), reader.last()};
  const TrackingIterator end{text.data() + text.size(), reader.last()};
  if (!Json::sax_parse(first, end, &reader, nlohmann::detail::input_format_t::json, true)) {
    return util::Err{reader.error().empty() ? std::string("ошибка синтаксиса JSON") : reader.error()};
  }
  return std::move(reader.root());
}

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
    out.push_back(within("[" + std::to_string(i) + "]", [&] { return read(e); }));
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
  auto doc = parse_strict(bytes);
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
  if (!dir) return util::Err{std::string(kNoDataFolder)};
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
  const auto ec = util::write_file_atomic(path, bytes, {.sync = true, .mode = 0600, .unique_temp = false});
  if (ec) return util::Err{std::string(kSaveFailed) + ec.message()};
  return util::Unit{};
}

util::Result<Json, std::string> parse_strict_json(std::string_view text) { return parse_strict(text); }

}  // namespace tamrisk::library
