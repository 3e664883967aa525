#include "install/packages.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>

#include "platform/runtime.hpp"
#include "util/atomic_file.hpp"
#include "util/ids.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tamrisk::install {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRootEntries = 10000;
constexpr std::size_t kFolderEntries = 2000;
constexpr std::size_t kListFolders = 100;
constexpr off_t kSidecarLimit = 16384;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The names in a folder ("." and ".." left out), at most `limit` of them, with
// whether each is a folder or a regular file by its own type (links are not
// followed). A folder that cannot be read gives nothing; an error part-way
// keeps what was read.
struct Listed {
  std::string name;
  bool dir = false;
  bool regular = false;
};
std::vector<Listed> list_folder(const fs::path& folder, std::size_t limit) {
  std::vector<Listed> out;
  std::unique_ptr<DIR, DirCloser> d(::opendir(folder.c_str()));
  if (!d) return out;
  while (out.size() < limit) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Listed l{std::string(name)};
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    l.dir = type == DT_DIR;
    l.regular = type == DT_REG;
    out.push_back(std::move(l));
  }
  return out;
}

std::optional<struct timespec> mtime(const fs::path& p, bool follow) {
  struct stat st {};
  const int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (rc != 0) return std::nullopt;
  return st.st_mtim;
}

// Newer first; no time after every time.
bool newer(const std::optional<struct timespec>& a, const std::optional<struct timespec>& b) {
  if (a && b) return a->tv_sec != b->tv_sec ? a->tv_sec > b->tv_sec : a->tv_nsec > b->tv_nsec;
  return a.has_value() && !b.has_value();
}
bool same_time(const std::optional<struct timespec>& a, const std::optional<struct timespec>& b) {
  if (a && b) return a->tv_sec == b->tv_sec && a->tv_nsec == b->tv_nsec;
  return !a && !b;
}

fs::path without_trailing_separators(const fs::path& p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

std::optional<std::string> read_sidecar(const fs::path& p) {
  std::error_code ec;
  const int fd = util::open_regular_file(p, ec, O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  platform::UniqueFd owned(fd);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > static_cast<std::size_t>(kSidecarLimit)) return std::nullopt;
  }
  return out;
}

// One sidecar file of a package folder turned into a package, when every rule
// holds.
std::optional<PackageEntry> package_from(const fs::path& folder, const Listed& item) {
  const auto dot = item.name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string_view ext = std::string_view(item.name).substr(dot + 1);
  if (ext != "json") return std::nullopt;
  if (!item.regular) return std::nullopt;
  const fs::path sidecar = folder / item.name;
  struct stat st {};
  if (::lstat(sidecar.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kSidecarLimit) return std::nullopt;
  const auto bytes = read_sidecar(sidecar);
  if (!bytes) return std::nullopt;
  const auto parsed = util::parse_json(*bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& doc = *parsed;

  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto app_store_id = text("appStoreId");
  const auto bundle_id = text("bundleId");
  const auto verified = doc.find("verified");
  if (!app_store_id || !is_app_store_id(*app_store_id) || !bundle_id) return std::nullopt;
  if (verified == doc.end() || !verified->is_boolean() || !verified->get<bool>()) return std::nullopt;
  const std::string_view stem = std::string_view(item.name).substr(0, dot);
  if (!util::is_valid_utf8(stem) || stem != *app_store_id) return std::nullopt;
  if (bundle_id->empty() || bundle_id->size() > 255) return std::nullopt;

  const fs::path ipa = folder / (std::string(stem) + ".ipa");
  struct stat ist {};
  if (::lstat(ipa.c_str(), &ist) != 0 || !S_ISREG(ist.st_mode)) return std::nullopt;
  const auto size_member = doc.find("bytes");
  if (size_member == doc.end()) return std::nullopt;
  std::uint64_t declared = 0;
  if (size_member->is_number_unsigned()) {
    declared = size_member->get<std::uint64_t>();
  } else if (size_member->is_number_integer() && size_member->get<std::int64_t>() >= 0) {
    declared = static_cast<std::uint64_t>(size_member->get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  if (declared != static_cast<std::uint64_t>(ist.st_size)) return std::nullopt;

  PackageEntry entry;
  SavedPackage& p = entry.package;
  p.name = util::take_printable(text("name").value_or(*bundle_id), 200);
  p.bundle_id = *bundle_id;
  p.app_store_id = *app_store_id;
  p.version = text("version").value_or("");
  if (auto ext_id = text("externalVersionId"); ext_id && util::is_decimal_id(*ext_id))
    p.external_version_id = std::move(ext_id);
  p.account_email = text("accountEmail");
  p.bytes = declared;
  entry.ipa = ipa;
  return entry;
}

bool request_rule(const PackageEntry& entry, const downloads::DownloadRequest& request) {
  if (entry.package.bundle_id != request.bundle_id || entry.package.app_store_id != request.app_store_id) return false;
  if (request.external_version_id && !request.external_version_id->empty())
    return entry.package.external_version_id == request.external_version_id;
  return true;
}

fs::path sidecar_of(const fs::path& ipa) {
  auto p = ipa;
  p.replace_extension("json");
  return p;
}

template <class Pred>
app::CmdResult<std::size_t> delete_matching(const fs::path& downloads, Pred&& pred, const app::CommandError& failure) {
  std::size_t removed = 0;
  for (const auto& entry : scan_packages(downloads, false, kAllFolders)) {
    if (!pred(entry.package)) continue;
    if (::unlink(entry.ipa.c_str()) != 0) return util::Err{failure};
    ::unlink(sidecar_of(entry.ipa).c_str());
    ::rmdir(entry.ipa.parent_path().c_str());  // only succeeds once the folder is empty
    ++removed;
  }
  return removed;
}

std::vector<SavedPackage> packages_of(std::vector<PackageEntry>&& entries) {
  std::vector<SavedPackage> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.package));
  return out;
}

bool valid_delete_bundle_id(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  bool ok = true;
  util::for_each_code_point(s, [&](char32_t cp) {
    if (cp == U'/' || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) ok = false;
    return ok;
  });
  return ok;
}

}  // namespace

bool is_app_store_id(std::string_view s) { return !s.empty() && s.size() <= 20 && util::all_ascii_digits(s) && s != "0"; }

Json SavedPackage::serialize() const {
  Json out = Json::object();
  out["name"] = name;
  out["bundleId"] = bundle_id;
  out["appStoreId"] = app_store_id;
  out["version"] = version;
  out["externalVersionId"] = json_or_null(external_version_id);
  out["accountEmail"] = json_or_null(account_email);
  out["bytes"] = bytes;
  return out;
}

Json serialize_packages(const std::vector<SavedPackage>& packages) {
  Json out = Json::array();
  for (const auto& p : packages) out.push_back(p.serialize());
  return out;
}

std::vector<PackageEntry> scan_packages(const fs::path& folder, bool only_folder, std::size_t max_folders) {
  const fs::path given = without_trailing_separators(folder);
  fs::path root = given;
  if (only_folder && given.has_parent_path() && given.parent_path() != given) root = given.parent_path();

  struct Folder {
    fs::path path;
    std::string name;
    std::optional<struct timespec> time;
  };
  std::vector<Folder> folders;
  for (auto& item : list_folder(root, kRootEntries)) {
    if (!item.dir) continue;
    fs::path path = root / item.name;
    if (only_folder && path.string() != given.string() && path != given) continue;
    Folder f{std::move(path), std::move(item.name), std::nullopt};
    f.time = mtime(f.path, false);
    folders.push_back(std::move(f));
  }
  if (folders.size() >= 2) {
    std::sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) {
      if (!same_time(a.time, b.time)) return newer(a.time, b.time);
      return a.name > b.name;
    });
  }
  std::vector<PackageEntry> out;
  std::size_t visited = 0;
  for (const auto& f : folders) {
    if (visited++ >= max_folders) break;
    for (const auto& item : list_folder(f.path, kFolderEntries))
      if (auto entry = package_from(f.path, item)) out.push_back(std::move(*entry));
  }
  return out;
}

void sort_by_sidecar_time(std::vector<PackageEntry>& entries) {
  std::vector<std::pair<std::optional<struct timespec>, PackageEntry>> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) {
    auto t = mtime(sidecar_of(e.ipa), true);
    keyed.emplace_back(t, std::move(e));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return newer(a.first, b.first); });
  entries.clear();
  for (auto& k : keyed) entries.push_back(std::move(k.second));
}

bool package_account_match(const std::optional<std::string>& a, std::string_view b) {
  if (!a) return false;
  const auto x = util::trim_white_space(*a);
  const auto y = util::trim_white_space(b);
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(x[i]) != lower(y[i])) return false;
  }
  return true;
}

std::vector<PackageEntry> find_packages_for(const fs::path& downloads, std::string_view account_email) {
  std::vector<PackageEntry> out;
  for (auto& e : scan_packages(downloads, false, kAllFolders))
    if (package_account_match(e.package.account_email, account_email)) out.push_back(std::move(e));
  sort_by_sidecar_time(out);
  return out;
}

bool package_matches(const PackageEntry& entry, const downloads::DownloadRequest& request,
                     const downloads::QueueRecord& queue, bool skip_account) {
  if (!request_rule(entry, request)) return false;
  if (skip_account) return !queue.saved_only;
  return queue.recorded_email && package_account_match(entry.package.account_email, *queue.recorded_email);
}

void package_filter_a(const std::vector<PackageEntry>& entries, std::vector<PackageEntry>& candidates) {
  for (auto e : entries) {
    e.account_checked = true;
    candidates.push_back(std::move(e));
  }
}

std::optional<PackageEntry> package_filter_b(const std::vector<PackageEntry>& entries,
                                             const downloads::DownloadRequest& request) {
  for (const auto& e : entries)
    if (request_rule(e, request)) return e;
  return std::nullopt;
}

std::optional<PackageEntry> package_filter_c(const std::vector<PackageEntry>& candidates,
                                             const downloads::DownloadRequest& request,
                                             const downloads::QueueRecord& queue, bool skip_account) {
  for (const auto& e : candidates) {
    const bool fits = e.account_checked ? request_rule(e, request) : package_matches(e, request, queue, skip_account);
    if (fits) return e;
  }
  return std::nullopt;
}

app::CommandError file_removal_error() { return {"cleanup", "Не удалось удалить файл приложения. Повторите."}; }

app::CmdResult<std::size_t> delete_package_files(const fs::path& downloads, std::string_view bundle_id,
                                                 std::string_view app_store_id,
                                                 const std::optional<std::string>& account_email) {
  return delete_matching(
      downloads,
      [&](const SavedPackage& p) {
        if (p.bundle_id != bundle_id || p.app_store_id != app_store_id) return false;
        return !account_email || package_account_match(p.account_email, *account_email);
      },
      file_removal_error());
}

app::CmdResult<std::size_t> delete_account_files(const fs::path& downloads, std::string_view account_email) {
  return delete_matching(
      downloads, [&](const SavedPackage& p) { return package_account_match(p.account_email, account_email); },
      app::CommandError{"cleanup", "Не удалось удалить файлы этого Apple ID. Повторите или снимите галочку."});
}

app::CmdResult<std::size_t> delete_account_files_blocking(fs::path downloads, std::string account_email) {
  return delete_account_files(downloads, account_email);
}

app::CmdResult<std::vector<SavedPackage>> list_packages(const std::optional<fs::path>& app_data) {
  if (!app_data) return app::fail("folder", "Не удалось найти пакеты.");
  const fs::path downloads = *app_data / "Downloads";
  auto task = platform::Runtime::get().spawn_blocking([downloads] {
    auto entries = scan_packages(downloads, false, kListFolders);
    sort_by_sidecar_time(entries);
    return packages_of(std::move(entries));
  });
  try {
    return task.get();
  } catch (const std::exception&) {
    return app::fail("folder", "Не удалось прочитать пакеты.");
  }
}

app::CmdResult<std::vector<SavedPackage>> delete_packages(const std::optional<fs::path>& app_data,
                                                          downloads::DownloadControl& downloads,
                                                          const std::string& bundle_id,
                                                          const std::string& app_store_id,
                                                          const std::optional<std::string>& account) {
  // The listing's own rule: every package it shows can be removed.
  if (!is_app_store_id(app_store_id) || !valid_delete_bundle_id(bundle_id))
    return app::fail("invalid", "Неверный идентификатор приложения.");
  if (!app_data) return app::fail("folder", "Не удалось найти пакеты.");
  auto guard = downloads.ensure_not_busy();
  if (!guard) return util::Err{std::move(guard).error()};
  const fs::path folder = *app_data / "Downloads";
  auto task = platform::Runtime::get().spawn_blocking(
      [folder, bundle_id, app_store_id, account]() -> app::CmdResult<std::vector<SavedPackage>> {
        auto removed = delete_package_files(folder, bundle_id, app_store_id, account);
        if (!removed) return util::Err{std::move(removed).error()};
        return packages_of(scan_packages(folder, false, kListFolders));
      });
  app::CmdResult<std::vector<SavedPackage>> result = app::fail("cleanup", "Удаление файлов прервано.");
  try {
    result = task.get();
  } catch (const std::exception&) {
  }
  guard->release();
  return result;
}

}  // namespace tamrisk::install
