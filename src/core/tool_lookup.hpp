// Lookup of the external tools: first the bundle's own tools folders beside
// the executable, then the system's package folders. Nothing else is searched:
// not PATH, not the working folder.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tamrisk::process {

// <executable folder>/tools/x86_64, or nothing when the executable's path is unknown.
std::optional<std::filesystem::path> tools_dir();

// The candidate folders for an executable at `exe`, in search order.
std::vector<std::filesystem::path> tool_candidates(const std::optional<std::filesystem::path>& exe);

// The first folder/name that names a regular file (links followed) and is safe
// to run: neither the file nor its folder is writable by group or others, and
// both belong to root or to the current user; every link on the way to it
// (to the file or to a folder on its path) lies in such a folder too, and so
// does every folder above, unless it is a sticky one (as /tmp).
std::optional<std::filesystem::path> first_existing_file(std::span<const std::filesystem::path> folders,
                                                         std::string_view name);

// Full path of the tool `name`, or nothing.
std::optional<std::filesystem::path> find_tool(std::string_view name);

}  // namespace tamrisk::process
