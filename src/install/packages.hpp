// Saved packages: the ".ipa" files that downloads left on disk, each with a
// JSON sidecar beside it. Listed, matched to transfer requests and deleted
// here; written by the download side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_error.hpp"
#include "downloads/downloads.hpp"
#include "util/json.hpp"

namespace tamrisk::install {

// An App Store ID as packages and installations take it: 1 to 20 ASCII
// digits, not "0" alone (leading zeros pass).
bool is_app_store_id(std::string_view id);

// One verified package as the front end sees it.
struct SavedPackage {
  std::string name;
  std::string bundle_id;
  std::string app_store_id;
  std::string version;
  std::optional<std::string> external_version_id;
  std::optional<std::string> account_email;
  std::uint64_t bytes = 0;

  // {"name", "bundleId", "appStoreId", "version", "externalVersionId",
  //  "accountEmail", "bytes"}; absent optional members as null.
  Json serialize() const;
};

struct PackageEntry {
  SavedPackage package;
  std::filesystem::path ipa;  // the sidecar is the same path with "json"
  bool account_checked = false;  // tagged by package_filter_a
};

// No limit on the number of package folders visited.
inline constexpr std::size_t kAllFolders = static_cast<std::size_t>(-1);

// The packages under `folder` (its package folders, newest first), or with
// `only_folder` those of `folder` itself. Never fails: whatever cannot be read
// or does not agree with its sidecar is left out.
std::vector<PackageEntry> scan_packages(const std::filesystem::path& folder, bool only_folder,
                                        std::size_t max_folders);

// Stable sort by the sidecars' modification times, newest first, entries
// whose time cannot be read last.
void sort_by_sidecar_time(std::vector<PackageEntry>& entries);

// Same Apple ID: both trimmed, equal after lowering ASCII letters only.
bool package_account_match(const std::optional<std::string>& a, std::string_view b);

// The packages of one Apple ID anywhere under "Downloads", newest sidecar first.
std::vector<PackageEntry> find_packages_for(const std::filesystem::path& downloads, std::string_view account_email);

// Whether a saved package may serve a request of the open queue; with
// `skip_account` (personal mode) only when the queue is not saved-only.
bool package_matches(const PackageEntry& entry, const downloads::DownloadRequest& request,
                     const downloads::QueueRecord& queue, bool skip_account);
void package_filter_a(const std::vector<PackageEntry>& entries, std::vector<PackageEntry>& candidates);
std::optional<PackageEntry> package_filter_b(const std::vector<PackageEntry>& entries,
                                             const downloads::DownloadRequest& request);
std::optional<PackageEntry> package_filter_c(const std::vector<PackageEntry>& candidates,
                                             const downloads::DownloadRequest& request,
                                             const downloads::QueueRecord& queue, bool skip_account);

// Removes the packages of one application (of one Apple ID when given) with
// their sidecars and emptied folders; gives how many were removed.
app::CmdResult<std::size_t> delete_package_files(const std::filesystem::path& downloads, std::string_view bundle_id,
                                                 std::string_view app_store_id,
                                                 const std::optional<std::string>& account_email);
// Removes every package of one Apple ID.
app::CmdResult<std::size_t> delete_account_files(const std::filesystem::path& downloads,
                                                 std::string_view account_email);
app::CmdResult<std::size_t> delete_account_files_blocking(std::filesystem::path downloads, std::string account_email);

app::CommandError file_removal_error();

// The bodies of list_install_packages and delete_install_packages, without
// the command shell around them.
app::CmdResult<std::vector<SavedPackage>> list_packages(const std::optional<std::filesystem::path>& app_data);
app::CmdResult<std::vector<SavedPackage>> delete_packages(const std::optional<std::filesystem::path>& app_data,
                                                          downloads::DownloadControl& downloads,
                                                          const std::string& bundle_id,
                                                          const std::string& app_store_id,
                                                          const std::optional<std::string>& account);

Json serialize_packages(const std::vector<SavedPackage>& packages);

}  // namespace tamrisk::install
