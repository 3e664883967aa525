/*
 * Finds the user's folders from environment variables, with the password database behind HOME and
 * fixed paths behind the others, and owns temporary folders. app_data_dir and cache_dir give
 * nullopt when home_dir does, while temp_base_dir ends at /tmp. In a TempDir a non-empty path
 * marks ownership, so moves empty the source and just one object removes the folder.
 */
#include "platform/folders.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace tamrisk::platform {
namespace {

// XDG variables count only when they hold an absolute path.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return std::filesystem::path(v);
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (auto h = absolute_env("HOME")) return h;
  // The strings in pw point into buf, so pw_dir must be copied into a path before buf goes away.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      result->pw_dir[0] == '/')
    return std::filesystem::path(result->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> app_data_dir() {
  if (auto d = absolute_env("XDG_DATA_HOME")) return *d / kAppIdentifier;
  if (auto h = home_dir()) return *h / ".local" / "share" / kAppIdentifier;
  return std::nullopt;
}

std::optional<std::filesystem::path> cache_dir() {
  if (auto d = absolute_env("XDG_CACHE_HOME")) return d;
  if (auto h = home_dir()) return *h / ".cache";
  return std::nullopt;
}

std::filesystem::path temp_base_dir() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    if (auto d = absolute_env(name)) {
      std::error_code ec;
      if (std::filesystem::is_directory(*d, ec)) return *d;
    }
  }
  return "/tmp";
}

std::optional<TempDir> TempDir::create(std::string_view prefix) {
  // mkdtemp replaces the X's in place, so tmpl has to be a writable string; under /tmp the prefix
  // "job-" starts as /tmp/job-XXXXXX.
  std::string tmpl = (temp_base_dir() / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return std::nullopt;  // mkdtemp makes it 0700
  return TempDir(std::filesystem::path(tmpl));
}

// A moved-from path has no guaranteed value, so it is cleared; otherwise both destructors could
// remove the folder.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

}  // namespace tamrisk::platform
