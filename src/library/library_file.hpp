// The library file: the user's applications, groups and App Store versions in
// Library/library.json under the application-data folder. Nothing of it is
// kept in memory between operations; every operation loads, changes and saves
// the whole file. A file that does not load is reported and never written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tamrisk::library {

// How a record came in: saved by hand, or right after an installation.
enum class LibrarySource { manual, installed };

// One App Store version of an application.
struct LibraryVersion {
  std::string external_version_id;
  std::string version;
  std::string seen_at;
  bool operator==(const LibraryVersion&) const = default;
};

struct LibraryGroup {
  std::string id;
  std::string name;
  bool operator==(const LibraryGroup&) const = default;
};

// One application; all twelve keys are always written, nulls included.
struct LibraryApp {
  std::string bundle_id;
  std::string name;
  std::string version;
  std::optional<std::string> app_store_id;
  std::optional<std::string> icon;
  std::vector<std::string> accounts;
  std::optional<std::string> group_id;
  std::string saved_at;
  std::string updated_at;
  LibrarySource source = LibrarySource::manual;
  std::optional<std::string> last_installed_at;
  std::vector<LibraryVersion> versions;
  bool operator==(const LibraryApp&) const = default;
};

// The file's top-level record. `path` is never stored: every load sets it to
// the file's own path and every answer carries it.
struct LibraryData {
  std::uint32_t schema_version = 1;
  std::vector<LibraryGroup> groups;
  std::vector<LibraryApp> apps;
  std::optional<std::string> path;
  bool operator==(const LibraryData&) const = default;
};

// The answer of every library command: the library as just loaded or saved.
using LibrarySnapshot = LibraryData;

// One version the front end has just seen in the App Store.
struct VersionSighting {
  std::string bundle_id;
  std::string app_store_id;
  std::string external_version_id;
  std::string version;
};

// A record that does not read: where (a JSON path such as "apps[2].source",
// empty for the value itself) and what is wrong, in Russian.
struct RecordError {
  std::string where;
  std::string what;
  std::string text() const { return where.empty() ? what : where + ": " + what; }
};

// Readers of the records from JSON values. Keys may come in any order and
// unknown keys are ignored; a missing required key, a null where none is
// allowed or a value of the wrong type throws RecordError.
LibraryApp read_app(const Json& value);
LibraryGroup read_group(const Json& value);
LibraryVersion read_version(const Json& value);
VersionSighting read_sighting(const Json& value);
LibraryData read_data(const Json& value);

// Writers: the keys in their fixed order. `snapshot_json` adds "path" last when
// it is set; `encode_file` is the file's exact text (two-space indent, no path,
// no line break at the end).
Json app_json(const LibraryApp& app);
Json snapshot_json(const LibraryData& data);
std::string encode_file(const LibraryData& data);

// The file's bytes as a library: the damaged-file text (naming `path`) when
// they do not read, the unsupported-version text for a schemaVersion other
// than 1; `path` set on success.
// One JSON document with no key given twice in an object and a bounded
// nesting; a failure names its line and column.
util::Result<Json, std::string> parse_strict_json(std::string_view text);

util::Result<LibraryData, std::string> parse_file(std::string_view bytes, const std::filesystem::path& path);

// The path of library.json; touches nothing on disk. Other files of the Library
// folder live beside it.
util::Result<std::filesystem::path, std::string> library_path(shell::AppHandle& app);

// Loads the library at `path`; a missing file is the empty library. Never writes.
util::Result<LibraryData, std::string> load(const std::filesystem::path& path);

// Writes `data` (without its path) as the whole new file: the folder is made
// private (0700), the bytes go to "library.json.tmp" created 0600, are synced
// and renamed over the target. On failure the old file stays as it was.
util::Result<util::Unit, std::string> save(const std::filesystem::path& path, const LibraryData& data);

}  // namespace tamrisk::library
