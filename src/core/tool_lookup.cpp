#include "core/tool_lookup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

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
    // A link may lead elsewhere: the folder that really holds the file counts too.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(candidate.c_str(), nullptr), &std::free);
    if (!real) continue;
    const auto real_parent = std::filesystem::path(real.get()).parent_path();
    if (real_parent != folder && !safe_folder(real_parent)) continue;
    return candidate;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_tool(std::string_view name) {
  const auto folders = tool_candidates(platform::current_executable());
  return first_existing_file(folders, name);
}

}  // namespace tamrisk::process
