#include "platform/tarball.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace tamrisk::platform {
namespace {

namespace fs = std::filesystem;
using Components = std::vector<std::string>;

util::Err<std::string> fail(std::string text) { return util::Err{std::move(text)}; }

// libarchive's description of its last error; it has none for some damaged
// streams.
std::string error_of(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "unreadable data";
}

// The components of a relative archive path, without "." and empty ones; nothing
// for an absolute path or one with "..".
std::optional<Components> safe_components(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  Components out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const auto part = path.substr(start, slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = slash + 1;
  }
  return out;
}

std::string join(const Components& c, std::size_t count) {
  std::string s;
  for (std::size_t i = 0; i < count && i < c.size(); ++i) {
    if (i) s += '/';
    s += c[i];
  }
  return s;
}
std::string join(const Components& c) { return join(c, c.size()); }

struct PendingLink {
  Components path;
  std::string target;
};

// A link target resolves inside the folder, passing through no other link on
// the way (a link may only be the last step).
bool link_stays_inside(const Components& link_path, std::string_view target, const std::set<std::string>& links) {
  if (target.empty() || target.front() == '/') return false;
  Components at(link_path.begin(), link_path.end() - 1);
  std::vector<std::string_view> steps;
  std::size_t start = 0;
  while (start <= target.size()) {
    auto slash = target.find('/', start);
    if (slash == std::string_view::npos) slash = target.size();
    const auto part = target.substr(start, slash - start);
    if (!part.empty() && part != ".") steps.push_back(part);
    start = slash + 1;
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i] == "..") {
      if (at.empty()) return false;
      at.pop_back();
    } else {
      at.emplace_back(steps[i]);
    }
    if (i + 1 < steps.size() && links.count(join(at))) return false;
  }
  return true;
}

util::Result<util::Unit, std::string> write_regular(archive* a, const fs::path& target, mode_t mode,
                                                   la_int64_t size, const std::string& name) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot create " + name + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  for (;;) {
    const void* buf = nullptr;
    std::size_t len = 0;
    la_int64_t offset = 0;
    const int r = archive_read_data_block(a, &buf, &len, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail("archive damaged at " + name + ": " + error_of(a));
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
      const ssize_t n = ::pwrite(fd, p, len, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("cannot write " + name + ": " + std::strerror(errno));
      }
      p += n;
      len -= static_cast<std::size_t>(n);
      offset += n;
    }
  }
  if (size >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) != 0)
    return fail("cannot write " + name + ": " + std::strerror(errno));
  if (::fchmod(fd, mode & 0755) != 0) return fail("cannot set the mode of " + name + ": " + std::strerror(errno));
  return util::Unit{};
}

}  // namespace

util::Result<util::Unit, std::string> unpack_tar_gz(std::string_view bytes, const fs::path& into) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  if (!a) return fail("cannot read the archive");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return fail("not a tar.gz archive: " + error_of(a.get()));

  std::set<std::string> files;  // regular files written, for hard links
  std::set<std::string> links;  // symbolic links, created at the end
  std::vector<PendingLink> pending_links;
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return fail("archive damaged: " + error_of(a.get()));
    const char* raw = archive_entry_pathname(entry);
    const std::string name = raw ? raw : "";
    const auto parts = safe_components(name);
    if (!parts) return fail("unsafe path in the archive: " + name);
    if (parts->empty()) continue;  // the archive's own "./"
    const std::string key = join(*parts);
    // Nothing may be placed beneath a symbolic link of the archive.
    for (std::size_t n = 1; n < parts->size(); ++n)
      if (links.count(join(*parts, n))) return fail("entry beneath a link in the archive: " + name);
    const fs::path target = into / key;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail("cannot create the folder of " + name + ": " + ec.message());

    if (const char* hard = archive_entry_hardlink(entry)) {
      const auto to = safe_components(hard);
      if (!to || !files.count(join(*to))) return fail("hard link to outside the archive's files: " + name);
      if (::linkat(AT_FDCWD, (into / join(*to)).c_str(), AT_FDCWD, target.c_str(), 0) != 0)
        return fail("cannot create " + name + ": " + std::strerror(errno));
      files.insert(key);
      continue;
    }
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        if (!fs::create_directory(target, ec) && !fs::is_directory(fs::symlink_status(target)))
          return fail("cannot create the folder " + name + (ec ? ": " + ec.message() : std::string()));
        break;
      case AE_IFREG: {
        auto w = write_regular(a.get(), target, archive_entry_perm(entry), archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1, name);
        if (!w) return util::Err{std::move(w).error()};
        files.insert(key);
        break;
      }
      case AE_IFLNK: {
        const char* to = archive_entry_symlink(entry);
        if (to == nullptr) return fail("link without a target in the archive: " + name);
        if (!links.insert(key).second) return fail("duplicate link in the archive: " + name);
        pending_links.push_back({*parts, to});
        break;
      }
      default:
        return fail("unsupported entry type in the archive: " + name);
    }
  }
  // Links last, once the set is known, so no write ever goes through one.
  for (const auto& link : pending_links) {
    const std::string key = join(link.path);
    if (!link_stays_inside(link.path, link.target, links)) return fail("link leads outside the archive: " + key);
    if (::symlink(link.target.c_str(), (into / key).c_str()) != 0)
      return fail("cannot create " + key + ": " + std::strerror(errno));
  }
  for (const auto& dir : fs::recursive_directory_iterator(into)) {
    if (dir.is_directory() && !dir.is_symlink()) {
      std::error_code ec;
      fs::permissions(dir.path(), fs::perms(0755), ec);
    }
  }
  return util::Unit{};
}

}  // namespace tamrisk::platform
