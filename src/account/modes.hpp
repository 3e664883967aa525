// Account modes. In "service" mode packages stay in Downloads; a "personal"
// session keeps them in PersonalDownloads and ends with a clean-up: the client
// is signed out (unless the user chose to stay signed in) and the temporary
// packages are removed. The marker file "personal-session.pending" records an
// open session on disk, so a session the program did not finish is cleaned
// up on the next start. Also the plain sign-out, optionally deleting the
// signed-in Apple ID's saved packages first.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/command_error.hpp"
#include "core/dispatcher.hpp"
#include "downloads/appstore_client.hpp"
#include "downloads/downloads.hpp"
#include "util/result.hpp"

namespace tamrisk::downloads {

inline constexpr std::string_view kMarkerSignOut = "personal";
inline constexpr std::string_view kMarkerKeepLogin = "personal-keep-login";

// "PersonalDownloads" and "personal-session.pending" in the application-data
// folder; the "folder" error when that folder is unknown.
app::CmdResult<std::filesystem::path> personal_downloads_dir(const std::optional<std::filesystem::path>& app_data);
app::CmdResult<std::filesystem::path> personal_session_marker_path(const std::optional<std::filesystem::path>& app_data);
// The temporary file the marker is rewritten through.
std::filesystem::path marker_temp_path(const std::filesystem::path& marker);

// Ends an open personal session (or does nothing when none is open).
app::CmdResult<util::Unit> cleanup_personal(const std::optional<std::filesystem::path>& app_data,
                                            DownloadControl& state, const IpatoolRunner& run = run_ipatool);

// The bodies of set_account_mode and apple_logout.
app::CmdResult<util::Unit> set_account_mode(const std::optional<std::filesystem::path>& app_data,
                                            DownloadControl& state, std::string_view mode, bool keep_login,
                                            const IpatoolRunner& run = run_ipatool);
app::CmdResult<util::Unit> apple_logout(const std::optional<std::filesystem::path>& app_data, DownloadControl& state,
                                        bool delete_packages, const IpatoolRunner& run = run_ipatool);

// A failed removal of the marker or of PersonalDownloads as the clean-up's
// error (the system's reason is dropped); success passes through.
app::CmdResult<util::Unit> personal_cleanup_error(std::error_code ec);
app::CmdResult<util::Unit> temp_apps_cleanup_error(std::error_code ec);

// Commands: set_account_mode, cleanup_personal_downloads,
// set_logout_preference, apple_logout.
const std::vector<app::Command>& mode_commands();

}  // namespace tamrisk::downloads
