#include "library/library.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tamrisk::library {
namespace {

using u128 = unsigned __int128;

constexpr std::string_view kNoGroupName = "Введите название группы";
constexpr std::string_view kGroupExists = "Группа с таким названием уже существует";
constexpr std::string_view kClockBeforeEpoch =
    "Системные часы показывают время раньше 1970 года. Проверьте дату и время компьютера.";
constexpr std::string_view kNoGroup = "Группа не найдена";
constexpr std::string_view kAppNeedsIdAndName = "У приложения должны быть идентификатор и название";
constexpr std::string_view kBadTime = "Некорректное время";

// Longest `now` accepted by add_versions, in bytes.
constexpr std::size_t kMaxNowBytes = 40;
// Characters kept of a version text.
constexpr std::size_t kMaxVersionChars = 64;

std::string decimal(u128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v != 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

// An externalVersionId as the list's order reads it: an optional "+", then
// only digits, within 128 bits; anything else is 0.
u128 order_number(std::string_view id) {
  if (!id.empty() && id.front() == '+') id.remove_prefix(1);
  if (id.empty()) return 0;
  const u128 max = ~u128(0);
  u128 n = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return 0;
    const auto d = static_cast<unsigned>(c - '0');
    if (n > (max - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

bool has_group(const LibraryData& data, const std::string& id) {
  return std::any_of(data.groups.begin(), data.groups.end(), [&](const LibraryGroup& g) { return g.id == id; });
}

// The given bundle ids as one set to match stored ones against, ignoring ASCII case.
std::unordered_set<std::string> id_set(const std::vector<std::string>& bundle_ids) {
  std::unordered_set<std::string> set;
  for (const auto& id : bundle_ids) set.insert(util::ascii_lower(id));
  return set;
}

// Trimmed, without empty ones, the first of those equal ignoring ASCII case.
std::vector<std::string> clean_accounts(const std::vector<std::string>& given) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& a : given) {
    const auto t = util::trim_white_space(a);
    if (t.empty() || !seen.insert(util::ascii_lower(t)).second) continue;
    out.emplace_back(t);
  }
  return out;
}

bool empty_or_null(const std::optional<std::string>& v) { return !v || v->empty(); }

// The record that replaces a stored application on a save.
LibraryApp updated(const LibraryApp& stored, LibraryApp given, std::vector<std::string> accounts) {
  LibraryApp out;
  out.bundle_id = std::move(given.bundle_id);
  out.name = std::move(given.name);
  out.version = given.version.empty() ? stored.version : std::move(given.version);
  out.app_store_id = empty_or_null(given.app_store_id) ? stored.app_store_id : std::move(given.app_store_id);
  out.icon = empty_or_null(given.icon) ? stored.icon : std::move(given.icon);
  std::unordered_set<std::string> seen;
  for (const auto& a : accounts) seen.insert(util::ascii_lower(a));
  for (const auto& a : stored.accounts)
    if (seen.insert(util::ascii_lower(a)).second) accounts.push_back(a);
  out.accounts = std::move(accounts);
  if (given.group_id) {
    out.group_id = std::move(given.group_id);
  } else if (given.source == LibrarySource::installed) {
    out.group_id = stored.group_id;
  }
  out.saved_at = stored.saved_at;
  out.updated_at = std::move(given.updated_at);
  out.source = given.source;
  out.last_installed_at = given.last_installed_at ? std::move(given.last_installed_at) : stored.last_installed_at;
  out.versions = stored.versions;
  merge_versions(out.versions, given.versions);
  return out;
}

util::Result<bool, std::string> apply_save(LibraryData& data, std::vector<LibraryApp>& apps) {
  for (const auto& a : apps) {
    if (util::trim_white_space(a.bundle_id).empty() || util::trim_white_space(a.name).empty())
      return util::Err{std::string(kAppNeedsIdAndName)};
    if (a.group_id && !has_group(data, *a.group_id)) return util::Err{std::string(kNoGroup)};
  }
  // Where each bundle id (ignoring ASCII case) first stands in the list.
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < data.apps.size(); ++i) index.emplace(util::ascii_lower(data.apps[i].bundle_id), i);
  for (auto& given : apps) {
    given.bundle_id = std::string(util::trim_white_space(given.bundle_id));
    auto accounts = clean_accounts(given.accounts);
    const auto key = util::ascii_lower(given.bundle_id);
    if (auto it = index.find(key); it != index.end()) {
      auto& stored = data.apps[it->second];
      stored = updated(stored, std::move(given), std::move(accounts));
      continue;
    }
    LibraryApp added = std::move(given);
    added.accounts = std::move(accounts);
    auto incoming = std::move(added.versions);
    added.versions.clear();
    merge_versions(added.versions, incoming);
    index.emplace(key, data.apps.size());
    data.apps.push_back(std::move(added));
  }
  return true;
}

}  // namespace

timespec system_clock_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

Outcome transact(shell::AppHandle& app, LibraryControl& control, const Change& change) {
  // A fault that escapes `change` unwinds through the guard: the lock is free
  // again and the next operation starts from the file as it was.
  std::lock_guard lock(control.mutex);
  auto path = library_path(app);
  if (!path) return util::Err{std::move(path).error()};
  auto data = load(*path);
  if (!data) return data;
  auto write = change(*data);
  if (!write) return util::Err{std::move(write).error()};
  if (*write) {
    if (auto saved = save(*path, *data); !saved) return util::Err{std::move(saved).error()};
  }
  return data;
}

Outcome read_snapshot(shell::AppHandle& app, LibraryControl& control) {
  return transact(app, control, [](LibraryData&) -> util::Result<bool, std::string> { return false; });
}

Outcome create_group(shell::AppHandle& app, LibraryControl& control, std::string_view name) {
  return transact(app, control, [&](LibraryData& data) -> util::Result<bool, std::string> {
    // Control characters (a NUL among them) are dropped as from version texts.
    const std::string printable = util::take_printable(name, name.size());
    const std::string trimmed(util::trim_white_space(printable));
    if (trimmed.empty()) return util::Err{std::string(kNoGroupName)};
    const std::string lowered = util::unicode_lower(trimmed);
    for (const auto& g : data.groups)
      if (util::unicode_lower(g.name) == lowered) return util::Err{std::string(kGroupExists)};
    const timespec now = control.clock();
    if (now.tv_sec < 0 || now.tv_nsec < 0 || now.tv_nsec >= 1'000'000'000)
      return util::Err{std::string(kClockBeforeEpoch)};
    const u128 nanos = static_cast<u128>(now.tv_sec) * 1'000'000'000u + static_cast<u128>(now.tv_nsec);
    data.groups.push_back({"group-" + decimal(nanos), trimmed});
    return true;
  });
}

Outcome move_apps(shell::AppHandle& app, LibraryControl& control, const std::vector<std::string>& bundle_ids,
                  const std::optional<std::string>& group_id) {
  return transact(app, control, [&](LibraryData& data) -> util::Result<bool, std::string> {
    if (group_id && !has_group(data, *group_id)) return util::Err{std::string(kNoGroup)};
    const auto ids = id_set(bundle_ids);
    for (auto& a : data.apps)
      if (ids.count(util::ascii_lower(a.bundle_id)) != 0) a.group_id = group_id;
    return true;
  });
}

Outcome remove_apps(shell::AppHandle& app, LibraryControl& control, const std::vector<std::string>& bundle_ids) {
  return transact(app, control, [&](LibraryData& data) -> util::Result<bool, std::string> {
    const auto ids = id_set(bundle_ids);
    std::erase_if(data.apps, [&](const LibraryApp& a) { return ids.count(util::ascii_lower(a.bundle_id)) != 0; });
    return true;
  });
}

Outcome save_apps(shell::AppHandle& app, LibraryControl& control, std::vector<LibraryApp> apps) {
  return transact(app, control, [&](LibraryData& data) { return apply_save(data, apps); });
}

Outcome add_versions(shell::AppHandle& app, LibraryControl& control, const std::vector<VersionSighting>& items,
                     std::string_view now) {
  return transact(app, control, [&](LibraryData& data) -> util::Result<bool, std::string> {
    if (now.size() > kMaxNowBytes) return util::Err{std::string(kBadTime)};
    // Too many sightings at once: the library as it is, nothing written.
    if (items.size() > kMaxSightings) return false;
    bool changed = false;
    for (auto& a : data.apps) {
      const auto found = match_sighting(a, items, now);
      if (!found.empty() && merge_versions(a.versions, found)) changed = true;
    }
    return changed;
  });
}

std::vector<LibraryVersion> match_sighting(const LibraryApp& app, const std::vector<VersionSighting>& sightings,
                                           std::string_view now) {
  std::vector<LibraryVersion> out;
  if (!app.app_store_id) return out;
  for (const auto& s : sightings) {
    if (s.app_store_id == *app.app_store_id && util::equals_ignoring_ascii_case(s.bundle_id, app.bundle_id))
      out.push_back({s.external_version_id, s.version, std::string(now)});
  }
  return out;
}

bool merge_versions(std::vector<LibraryVersion>& list, const std::vector<LibraryVersion>& incoming) {
  const auto before = list;
  // Where each id first stands; stored ids are matched as they are written.
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < list.size(); ++i) index.emplace(list[i].external_version_id, i);
  for (const auto& v : incoming) {
    auto id = util::decimal_id(v.external_version_id);
    if (!id) continue;
    std::string text = util::take_printable(util::trim_white_space(v.version), kMaxVersionChars);
    if (auto it = index.find(*id); it != index.end()) {
      auto& entry = list[it->second];
      if (!text.empty()) entry.version = std::move(text);
      if (v.seen_at > entry.seen_at) entry.seen_at = v.seen_at;
      continue;
    }
    index.emplace(*id, list.size());
    list.push_back({std::move(*id), std::move(text), v.seen_at});
  }
  if (list.size() >= 2) {
    // Each id is read once; the sort is stable, so equal numbers keep their order.
    std::vector<std::pair<u128, LibraryVersion>> keyed;
    keyed.reserve(list.size());
    for (auto& e : list) keyed.emplace_back(order_number(e.external_version_id), std::move(e));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    list.clear();
    for (auto& [n, e] : keyed) list.push_back(std::move(e));
  }
  if (list.size() > kMaxVersions) list.resize(kMaxVersions);
  return list != before;
}

bool cmp_numeric_desc(const LibraryVersion& a, const LibraryVersion& b) {
  return order_number(a.external_version_id) > order_number(b.external_version_id);
}

namespace {

app::Reply answer(Outcome&& r) {
  if (!r) return app::fail_text(std::move(r).error());
  return app::ok(snapshot_json(*r));
}

}  // namespace

const std::vector<app::Command>& library_commands() {
  static const std::vector<app::Command> table = {
      {"library_read", app::Runs::sync,
       [](app::Call& c) {
         auto control = c.state<LibraryControl>("state");
         return answer(read_snapshot(c.app(), *control));
       }},
      {"library_save_apps", app::Runs::sync,
       [](app::Call& c) {
         auto control = c.state<LibraryControl>("state");
         auto apps = c.arg<std::vector<LibraryApp>>("apps");
         return answer(save_apps(c.app(), *control, std::move(apps)));
       }},
      {"library_remove_apps", app::Runs::sync,
       [](app::Call& c) {
         auto control = c.state<LibraryControl>("state");
         const auto ids = c.arg<std::vector<std::string>>("bundleIds");
         return answer(remove_apps(c.app(), *control, ids));
       }},
      {"library_move_apps", app::Runs::sync,
       [](app::Call& c) {
         auto control = c.state<LibraryControl>("state");
         const auto ids = c.arg<std::vector<std::string>>("bundleIds");
         const auto group = c.arg<std::optional<std::string>>("groupId");
         return answer(move_apps(c.app(), *control, ids, group));
       }},
      {"library_create_group", app::Runs::sync,
       [](app::Call& c) {
         auto control = c.state<LibraryControl>("state");
         const auto name = c.arg<std::string>("name");
         return answer(create_group(c.app(), *control, name));
       }},
      {"library_add_versions", app::Runs::sync,
       [](app::Call& c) {
         auto control = c.state<LibraryControl>("state");
         const auto items = c.arg<std::vector<VersionSighting>>("items");
         const auto now = c.arg<std::string>("now");
         return answer(add_versions(c.app(), *control, items, now));
       }},
  };
  return table;
}

}  // namespace tamrisk::library

namespace tamrisk::app {

namespace {
template <class T, class F>
T read_record(const Json& v, F&& read) {
  try {
    return read(v);
  } catch (const library::RecordError& e) {
    throw ArgTypeError(e.text());
  }
}
}  // namespace

library::LibraryApp ArgReader<library::LibraryApp>::read(const Json& v) {
  return read_record<library::LibraryApp>(v, library::read_app);
}

library::VersionSighting ArgReader<library::VersionSighting>::read(const Json& v) {
  return read_record<library::VersionSighting>(v, library::read_sighting);
}

}  // namespace tamrisk::app
