#include "util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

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

std::string unique_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::string s = ".";
  std::uint64_t v = rng();
  for (int i = 0; i < 12; ++i, v >>= 4) s.push_back(digits[v & 0xF]);
  return s;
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
  if (options.unique_temp) return write_through(target, tmp, bytes, options);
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
