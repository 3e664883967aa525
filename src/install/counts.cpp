/*
 * Keeps the number of installations per App Store ID in one JSON object on disk. A read takes the
 * lock of this process and parses the whole file; an update also takes a lock file shared between
 * processes, then loads, increments and rewrites the file while holding both. Failures come back
 * as texts, and a file that cannot be read or parsed stops the update before anything is written
 * over it.
 */
#include "install/counts.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/command_error.hpp"
#include "platform/fd.hpp"
#include "util/atomic_file.hpp"
#include "util/json.hpp"
#include "util/json_reader.hpp"

namespace tamrisk::install {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBadId = "Некорректный App Store ID для счётчика установок";
constexpr const char* kReadPrefix = "Не удалось прочитать счётчики установок: ";
constexpr const char* kBusy = "Счётчики установок заняты";

// One lock for every read and update of the file in this process. A holder
// that fails abnormally leaves it broken, and the counters stay refused.
struct CountersLock {
  std::mutex mutex;
  bool broken = false;
};
// The static is built once, on first use, even when several threads arrive together.
CountersLock& counters_lock() {
  static CountersLock lock;
  return lock;
}

// Only an exception marks the lock broken; an error returned by f leaves it usable. The mutex is
// not recursive, so f must not call anything that takes this lock again, which is why
// load_installation_counts does no locking itself.
template <class F>
auto with_counters_lock(F&& f) -> decltype(f()) {
  auto& l = counters_lock();
  std::lock_guard guard(l.mutex);
  if (l.broken) return util::Err{std::string(kBusy)};
  try {
    return f();
  } catch (...) {
    l.broken = true;
    throw;
  }
}

// Another process (the window and a second tool) may update the file at the
// same time; an exclusive lock on a file beside it keeps their
// read-modify-writes apart. A holder that never lets go makes the counters
// busy after a few seconds instead of hanging the installation.
constexpr std::chrono::milliseconds kFileLockWait{5'000};

// The lock lasts as long as the returned descriptor stays open, so the caller must keep it through
// its write. O_CLOEXEC keeps programs started meanwhile from inheriting it and prolonging the
// lock, and O_NOFOLLOW refuses a symbolic link in the lock file's place.
util::Result<platform::UniqueFd, std::string> lock_between_processes(const fs::path& counts) {
  fs::path lock_path = counts;
  lock_path += ".lock";
  platform::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return util::Err{std::error_code(errno, std::generic_category()).message()};
  // A steady clock keeps the wait unaffected by changes to the system time. Other threads that
  // need the counters wait as well, since the caller holds the process lock.
  const auto until = std::chrono::steady_clock::now() + kFileLockWait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // A lock held elsewhere or an interrupting signal leads to another try; other errors end the
    // wait at once.
    if (errno != EWOULDBLOCK && errno != EINTR) return util::Err{std::error_code(errno, std::generic_category()).message()};
    if (std::chrono::steady_clock::now() >= until) return util::Err{std::string(kBusy)};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return fd;
}

// A non-negative number may be stored as signed or unsigned, so both forms are accepted. One held
// as floating point is refused, even if whole.
bool non_negative_u64(const Json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

}  // namespace

util::Result<fs::path, std::string> counts_path_in(const std::optional<fs::path>& app_data) {
  if (!app_data) return util::Err{std::string(app::kNoDataFolderText)};
  return *app_data / "installation-counts.json";
}

util::Result<fs::path, std::string> counts_path(shell::AppHandle& app) { return counts_path_in(app.app_data_dir()); }

// "007" becomes "7". A text of zeros alone has nothing to strip down to and is refused by the
// leading-zero check, and one longer than 20 characters is left as it is and refused for its
// length.
util::Result<std::string, std::string> canonical_app_store_id(std::string_view id) {
  if (const auto first = id.find_first_not_of('0'); first != std::string_view::npos && id.size() <= 20)
    id.remove_prefix(first);
  return normalize_app_store_id(id);
}

// Refusing a leading zero gives each app a single spelling, and so a single key in the file.
util::Result<std::string, std::string> normalize_app_store_id(std::string_view id) {
  if (id.empty() || id.size() > 20 || id.front() == '0') return util::Err{std::string(kBadId)};
  for (char c : id)
    if (c < '0' || c > '9') return util::Err{std::string(kBadId)};
  // 20 digits fit in 64 bits only up to 18446744073709551615.
  if (id.size() == 20 && id > std::string_view("18446744073709551615")) return util::Err{std::string(kBadId)};
  return std::string(id);
}

CountsResult load_installation_counts(const fs::path& path) {
  std::string bytes;
  if (auto ec = util::read_file(path, bytes)) {
    // No file yet means nothing has been counted. Other read errors are reported, since taking
    // them for empty counts would make the next update discard the old ones.
    if (ec == std::errc::no_such_file_or_directory) return Counts{};
    return util::Err{std::string(kReadPrefix) + ec.message()};
  }
  auto parsed = util::parse_json(bytes);
  if (!parsed) return util::Err{std::string(kReadPrefix) + parsed.error()};
  const Json& doc = *parsed;
  if (!doc.is_object()) return util::Err{std::string(kReadPrefix) + "ожидался объект JSON"};
  Counts counts;
  // Values are all checked before the first key, so a file with both kinds of fault reports the
  // value. One bad entry refuses the whole file.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!non_negative_u64(it.value()))
      return util::Err{std::string(kReadPrefix) + "значение \"" + it.key() +
                       "\" не является целым неотрицательным числом"};
  }
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!normalize_app_store_id(it.key())) return util::Err{std::string(kBadId)};
    counts[it.key()] = it.value().is_number_unsigned() ? it.value().get<std::uint64_t>()
                                                       : static_cast<std::uint64_t>(it.value().get<std::int64_t>());
  }
  return counts;
}

// A path error is passed in and reported under the lock, so a broken lock is reported first.
CountsResult installation_counts_at(const util::Result<fs::path, std::string>& path) {
  return with_counters_lock([&]() -> CountsResult {
    if (!path) return util::Err{path.error()};
    return load_installation_counts(*path);
  });
}

CountsResult installation_counts(shell::AppHandle& app) { return installation_counts_at(counts_path(app)); }

std::string serialize_counts(const Counts& counts) {
  // nlohmann::json sorts its keys, so equal counts give the same text.
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [id, n] : counts) doc[id] = n;
  return doc.dump(2);
}

util::Result<util::Unit, std::string> record_installation_at(const util::Result<fs::path, std::string>& path,
                                                             std::string_view app_store_id) {
  using R = util::Result<util::Unit, std::string>;
  if (!path) return util::Err{path.error()};
  // The installation accepts IDs with leading zeros; they count as the same app.
  auto canonical = canonical_app_store_id(app_store_id);
  if (!canonical) return util::Err{canonical.error()};
  return with_counters_lock([&]() -> R {
    // The folder comes first: the lock between processes lives in it.
    const fs::path folder = path->parent_path();
    // A bare file name has no parent folder to create and is refused.
    if (folder.empty()) return util::Err{std::string("Некорректный путь счётчиков установок")};
    std::error_code ec;
    ec = util::create_private_dirs(folder);
    if (ec) return util::Err{ec.message()};
    // Must stay in scope until the write is done: releasing it earlier would let another process
    // load the old counts and overwrite this increment.
    auto file_lock = lock_between_processes(*path);
    if (!file_lock) return util::Err{file_lock.error()};

    auto loaded = load_installation_counts(*path);
    if (!loaded) return util::Err{loaded.error()};
    Counts counts = std::move(loaded).value();
    // An app not yet in the file is added with 0 and becomes 1 below.
    auto& n = counts[*canonical];
    // One more would wrap to 0 and lose the count; returning here leaves the file as it was.
    if (n == UINT64_MAX) return util::Err{std::string("Переполнение счётчика установок")};
    ++n;
    util::AtomicWriteOptions options;
    options.sync = true;
    options.mode = 0600;
    options.unique_temp = true;  // a second process writing at once has its own
    if (auto wec = util::write_file_atomic(*path, serialize_counts(counts), options))
      return util::Err{std::string("Не удалось сохранить счётчики установок: ") + wec.message()};
    return util::Unit{};
  });
}

util::Result<util::Unit, std::string> record_installation(shell::AppHandle& app, std::string_view app_store_id) {
  return record_installation_at(counts_path(app), app_store_id);
}

}  // namespace tamrisk::install
