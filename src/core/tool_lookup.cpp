#include "core/tool_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>

#include "platform/process.hpp"

namespace tamrisk::process {
namespace {

// Package folders of the system, after the bundle's own.
const std::filesystem::path kSystemFolders[] = {"/usr/bin", "/usr/local/bin"};

// A program that others could have planted or changed would later receive the
// user's Apple ID password; such a candidate is not used.
bool safe_owner_and_mode(const struct stat& st) {
  const uid_t uid = ::getuid();
  if (st.st_uid != 0 && st.st_uid != uid) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool safe_folder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return false;
  return safe_owner_and_mode(st);
}

// A folder that the way to a tool passes through: whoever may rename what it
// holds can put another folder, and so another program, in its place. One
// that others may write is safe only with its sticky bit set (as /tmp): then
// only the owners of its entries may rename them, and every entry on the way
// is itself held to belong to root or to the user.
bool safe_on_the_way(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != 0 && st.st_uid != ::getuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

// More links than any real installation puts on the way (the kernel gives up at 40).
constexpr int kMaxLinks = 40;

std::optional<std::string> link_text(const std::filesystem::path& link) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    if (target.size() >= 65536) return std::nullopt;
    target.resize(target.size() * 2);
  }
}

// The real path of `candidate`, resolved one step at a time: every folder
// passed through must be safe on the way, and each link on the way (a link to
// the file, or to a folder on its path) is followed only when the folder that
// holds it is safe, since whoever can change that folder can point the link
// anywhere. None when a step is unsafe or missing.
std::optional<std::filesystem::path> resolve_safely(const std::filesystem::path& candidate) {
  std::deque<std::string> rest;
  for (const auto& part : candidate) rest.push_back(part.string());
  std::filesystem::path real = "/";
  int links = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name.empty() || name == "/" || name == ".") continue;
    if (name == "..") {
      real = real.parent_path();
      continue;
    }
    if (!safe_on_the_way(real)) return std::nullopt;
    const std::filesystem::path next = real / name;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return std::nullopt;
    if (!S_ISLNK(st.st_mode)) {
      real = next;
      continue;
    }
    if (++links > kMaxLinks || !safe_folder(real)) return std::nullopt;
    const auto target = link_text(next);
    if (!target || target->empty()) return std::nullopt;
    const std::filesystem::path to(*target);
    std::deque<std::string> parts;
    for (const auto& part : to) parts.push_back(part.string());
    rest.insert(rest.begin(), parts.begin(), parts.end());
    if (to.is_absolute()) real = "/";
  }
  return real;
}

}  // namespace

std::optional<std::filesystem::path> tools_dir() {
  auto exe = platform::current_executable();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path() / "tools" / "x86_64";
}

std::vector<std::filesystem::path> tool_candidates(const std::optional<std::filesystem::path>& exe) {
  std::vector<std::filesystem::path> folders;
  if (exe && exe->has_parent_path()) {
    const auto dir = exe->parent_path();
    folders.push_back(dir / "tools" / "x86_64" / "bin");
    folders.push_back(dir / "tools");
  }
  for (const auto& f : kSystemFolders) folders.push_back(f);
  return folders;
}

std::optional<std::filesystem::path> first_existing_file(std::span<const std::filesystem::path> folders,
                                                         std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return std::nullopt;
  for (const auto& folder : folders) {
    const auto candidate = folder / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) continue;  // missing, dangling link, no access
    if (!S_ISREG(st.st_mode)) continue;
    if (!safe_owner_and_mode(st) || !safe_folder(folder)) continue;
    // A link may lead elsewhere, through further links: every folder that
    // holds a step of the way counts, and the folder that really holds the file.
    std::error_code ec;
    const auto whole = std::filesystem::absolute(candidate, ec);
    const auto real = ec ? std::nullopt : resolve_safely(whole);
    if (!real || !safe_folder(real->parent_path())) continue;
    return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_tool(std::string_view name) {
  const auto folders = tool_candidates(platform::current_executable());
  return first_existing_file(folders, name);
}

}  // namespace tamrisk::process
