#include "util/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_set>

namespace tamrisk::util {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

// When the process `pid` started (clock ticks since boot), or nothing when it
// does not run: with the number, a later process of the same number is told
// apart from the one that wrote a file.
std::optional<std::string> start_time_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // Fields after the name: state is the 3rd of the line, start time the 22nd.
  std::size_t at = close + 1;
  for (int field = 3; field <= 22; ++field) {
    at = line.find_first_not_of(' ', at);
    if (at == std::string::npos) return std::nullopt;
    const auto end = std::min(line.find(' ', at), line.size());
    if (field == 3 && line[at] == 'Z') return std::nullopt;  // ended, not yet collected
    if (field == 22) return line.substr(at, end - at);
    at = end;
  }
  return std::nullopt;
}

// "<pid>.<start>": who writes this process's temporary files.
const std::string& writer_mark() {
  static const std::string mark = [] {
    const pid_t pid = ::getpid();
    return std::to_string(pid) + "." + start_time_of(pid).value_or("0");
  }();
  return mark;
}

bool is_hex12(std::string_view s) {
  return s.size() == 12 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}
bool is_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string unique_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::string s = "." + writer_mark() + ".";
  std::uint64_t v = rng();
  for (int i = 0; i < 12; ++i, v >>= 4) s.push_back(digits[v & 0xF]);
  return s;
}

// Whether the writer named by the middle of a temporary name still runs:
// "<pid>.<start>.<hex>" names it; the older "<hex>" names nobody.
bool writer_runs(std::string_view middle) {
  const auto first = middle.find('.');
  const auto second = first == std::string_view::npos ? first : middle.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  const auto pid_text = middle.substr(0, first);
  const auto start = middle.substr(first + 1, second - first - 1);
  if (!is_digits(pid_text) || pid_text.size() > 9 || !is_digits(start)) return false;
  const auto running = start_time_of(static_cast<pid_t>(std::stol(std::string(pid_text))));
  return running && *running == start;
}

// Removes the leftovers of `target`'s unique temporary files whose writers no
// longer run, and the fixed "<target>.tmp" that earlier builds wrote through;
// once per target and process, since only a killed writer leaves one behind.
void remove_orphaned_temps(const std::filesystem::path& target) {
  static std::mutex mutex;
  static std::unordered_set<std::string> cleaned;
  {
    std::lock_guard lock(mutex);
    if (!cleaned.insert(target.string()).second) return;
  }
  const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const std::string prefix = target.filename().string() + ".";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.size() == prefix.size() + 3 && name.starts_with(prefix) && name.ends_with("tmp")) {
      ::unlinkat(::dirfd(d), e->d_name, 0);
      continue;
    }
    if (name.size() <= prefix.size() + 4 || !name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    const auto middle = name.substr(prefix.size(), name.size() - prefix.size() - 4);
    const auto last_dot = middle.rfind('.');
    if (!is_hex12(last_dot == std::string_view::npos ? middle : middle.substr(last_dot + 1))) continue;
    if (last_dot != std::string_view::npos && writer_runs(middle)) continue;
    ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

std::error_code write_through(const std::filesystem::path& target, const std::filesystem::path& tmp,
                              std::string_view bytes, const AtomicWriteOptions& options);

}  // namespace

std::filesystem::path temp_path_for(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp += ".tmp";
  return tmp;
}

std::error_code write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                  const AtomicWriteOptions& options) {
  std::filesystem::path tmp = target;
  if (options.unique_temp) tmp += unique_suffix();
  tmp += ".tmp";
  if (options.unique_temp) {
    remove_orphaned_temps(target);
    return write_through(target, tmp, bytes, options);
  }
  return write_file_atomic_via(target, tmp, bytes, options);  // a fixed name: replace its leftover
}

std::error_code write_file_atomic_via(const std::filesystem::path& target, const std::filesystem::path& tmp,
                                      std::string_view bytes, const AtomicWriteOptions& options) {
  // A leftover of an interrupted write keeps its own permission bits through
  // O_TRUNC; start from a fresh file so `mode` holds from the first byte.
  ::unlink(tmp.c_str());
  return write_through(target, tmp, bytes, options);
}

namespace {

std::error_code write_through(const std::filesystem::path& target, const std::filesystem::path& tmp,
                              std::string_view bytes, const AtomicWriteOptions& options) {
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                        static_cast<mode_t>(options.mode));
  if (fd < 0) return last_error();
  std::error_code ec = write_all(fd, bytes);
  if (!ec && options.sync && ::fsync(fd) != 0) ec = last_error();
  if (::close(fd) != 0 && !ec) ec = last_error();
  if (!ec && ::rename(tmp.c_str(), target.c_str()) != 0) ec = last_error();
  if (ec) {
    ::unlink(tmp.c_str());
    return ec;
  }
  if (options.sync) {
    const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  return {};
}

}  // namespace

std::error_code create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = create_private_dirs(dir.parent_path())) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  const int e = errno;
  if (e == EEXIST) {
    if (std::filesystem::is_directory(dir, ec)) return {};
    return std::make_error_code(std::errc::not_a_directory);
  }
  return {e, std::generic_category()};
}

int open_regular_file(const std::filesystem::path& path, std::error_code& ec, int extra_flags) {
  ec.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra_flags);
  if (fd < 0) {
    ec = last_error();
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ec = last_error();
  } else if (!S_ISREG(st.st_mode)) {
    ec = std::make_error_code(std::errc::invalid_argument);
  } else if (const int fl = ::fcntl(fd, F_GETFL); fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    ec = last_error();
  }
  if (ec) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::error_code read_file(const std::filesystem::path& path, std::string& out, std::size_t max_bytes) {
  out.clear();
  std::error_code opened;
  const int fd = open_regular_file(path, opened);
  if (fd < 0) return opened;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto ec = last_error();
    ::close(fd);
    return ec;
  }
  if (static_cast<std::size_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return std::make_error_code(std::errc::file_too_large);
  }
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto ec = last_error();
      ::close(fd);
      return ec;
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return std::make_error_code(std::errc::file_too_large);
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

}  // namespace tamrisk::util
