// How many installations were confirmed per App Store ID, in one small JSON
// file of the application-data folder ("installation-counts.json").
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "shell/app_handle.hpp"
#include "util/result.hpp"

namespace tamrisk::install {

using Counts = std::map<std::string, std::uint64_t>;
using CountsResult = util::Result<Counts, std::string>;

// Errors of the counters are plain Russian texts.
util::Result<std::filesystem::path, std::string> counts_path(shell::AppHandle& app);
util::Result<std::filesystem::path, std::string> counts_path_in(const std::optional<std::filesystem::path>& app_data);

// Accepts exactly the canonical form: digits without leading zeros, 1 to 2^64-1.
util::Result<std::string, std::string> normalize_app_store_id(std::string_view id);

// The same after dropping leading zeros, which installations and packages
// accept ("00123" is 123).
util::Result<std::string, std::string> canonical_app_store_id(std::string_view id);

// Reads the file afresh; an absent file holds no counts.
CountsResult load_installation_counts(const std::filesystem::path& path);

CountsResult installation_counts(shell::AppHandle& app);
CountsResult installation_counts_at(const util::Result<std::filesystem::path, std::string>& path);

// Counts one confirmed installation. An ID with leading zeros counts under its
// canonical form.
util::Result<util::Unit, std::string> record_installation(shell::AppHandle& app, std::string_view app_store_id);
util::Result<util::Unit, std::string> record_installation_at(const util::Result<std::filesystem::path, std::string>& path,
                                                             std::string_view app_store_id);

// The file's text: pretty-printed with a two-space indent, keys ascending.
std::string serialize_counts(const Counts& counts);

}  // namespace tamrisk::install
