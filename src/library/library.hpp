// The library operations behind the six library commands. Each is one
// transaction on library.json under the lock of `LibraryControl`: load, check
// and change, save when there is something to write, answer the library as it
// now is. Failures are Russian texts that the commands answer as bare strings.
#pragma once

#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.hpp"
#include "library/library_file.hpp"

namespace tamrisk::library {

// The wall clock as seconds and nanoseconds since the Unix epoch.
using Clock = std::function<timespec()>;
timespec system_clock_now();

// The managed state of the library: the one lock around all library work (and
// the clock group ids are made from, which tests replace).
class LibraryControl {
 public:
  std::mutex mutex;
  Clock clock = system_clock_now;
};

using Outcome = util::Result<LibrarySnapshot, std::string>;

// One change of the loaded library: a failure text, or whether to save.
using Change = std::function<util::Result<bool, std::string>(LibraryData&)>;

// The frame of every operation: lock, path, load, `change`, save when asked,
// answer. The file is never written when it did not load or `change` failed.
// An exception thrown by `change` leaves the lock free and the file as it was.
Outcome transact(shell::AppHandle& app, LibraryControl& control, const Change& change);

Outcome read_snapshot(shell::AppHandle& app, LibraryControl& control);
Outcome create_group(shell::AppHandle& app, LibraryControl& control, std::string_view name);
Outcome move_apps(shell::AppHandle& app, LibraryControl& control, const std::vector<std::string>& bundle_ids,
                  const std::optional<std::string>& group_id);
Outcome remove_apps(shell::AppHandle& app, LibraryControl& control, const std::vector<std::string>& bundle_ids);
Outcome save_apps(shell::AppHandle& app, LibraryControl& control, std::vector<LibraryApp> apps);
Outcome add_versions(shell::AppHandle& app, LibraryControl& control, const std::vector<VersionSighting>& items,
                     std::string_view now);

// Sightings taken per call.
inline constexpr std::size_t kMaxSightings = 1000;
// Versions kept per application.
inline constexpr std::size_t kMaxVersions = 50;

// Merges `incoming` into `list` (ids cleaned, texts cleaned, newest seenAt
// kept, sorted, cut to kMaxVersions) and tells whether the list changed.
bool merge_versions(std::vector<LibraryVersion>& list, const std::vector<LibraryVersion>& incoming);

// True when `a` comes before `b`: its externalVersionId is the greater number
// (an id that does not read as an unsigned 128-bit number counts as 0).
bool cmp_numeric_desc(const LibraryVersion& a, const LibraryVersion& b);

// The versions the sightings give one application, in sighting order.
std::vector<LibraryVersion> match_sighting(const LibraryApp& app, const std::vector<VersionSighting>& sightings,
                                           std::string_view now);

// library_read, library_save_apps, library_remove_apps, library_move_apps,
// library_create_group, library_add_versions.
const std::vector<app::Command>& library_commands();

}  // namespace tamrisk::library

namespace tamrisk::app {

template <>
struct ArgReader<library::LibraryApp> {
  static library::LibraryApp read(const Json& v);
};
template <>
struct ArgReader<library::VersionSighting> {
  static library::VersionSighting read(const Json& v);
};
template <>
struct refuses_repeated_keys<library::LibraryApp> : std::true_type {};
template <>
struct refuses_repeated_keys<library::VersionSighting> : std::true_type {};

}  // namespace tamrisk::app
