// Fetching one package: the App Store client writes it to a partial file in
// the queue's download folder while its output feeds the progress record; the
// package is then verified and kept under its App Store ID beside a sidecar.
// Whatever the outcome, no partial file stays behind. Also the opening of the
// download folder in the file manager.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "account/downloads.hpp"
#include "account/downloads_client.hpp"
#include "account/downloads_errors.hpp"
#include "app/command_error.hpp"
#include "app/dispatcher.hpp"
#include "shell/app_handle.hpp"

namespace tamrisk::downloads {

// The waits of a download; tests shorten them.
struct DownloadTimings {
  std::chrono::milliseconds poll{400};
  std::chrono::milliseconds limit{3'600'000};
  std::chrono::milliseconds drain = kDrainAfterExit;  // reading on after the client's end
};

// Where the client is; the commands look it up anew for every download.
using ToolLookup = std::function<std::optional<std::filesystem::path>()>;
std::optional<std::filesystem::path> find_ipatool();

// The client's path, or "missing_tool".
app::CmdResult<std::filesystem::path> missing_tool_error(const ToolLookup& lookup = find_ipatool);
// A started client passes; a failed start is "launch_failed".
app::CmdResult<platform::Child> download_start_error(util::Result<platform::Child, std::error_code> started);
// The "save" error of a package that could not be moved into place.
app::CommandError save_ipa_error();

// The partial file and the package of an App Store ID in a download folder.
std::filesystem::path partial_path(const std::filesystem::path& folder, std::string_view app_store_id);
std::filesystem::path package_path(const std::filesystem::path& folder, std::string_view app_store_id);

// The body of download_app. `started` becomes true once the client runs.
app::CmdResult<DownloadResult> download(shell::AppHandle& app, DownloadControl& state, const DownloadRequest& request,
                                        const std::optional<ExpectedAccount>& purchase_account,
                                        std::atomic<bool>& started, const IpatoolRunner& run = run_ipatool,
                                        const ToolLookup& lookup = find_ipatool, const DownloadTimings& timings = {});

// Shows the current download folder (or Downloads) with `opener`, waiting at
// most `limit` for it; "folder" errors.
app::CmdResult<util::Unit> open_download_folder(const std::optional<std::filesystem::path>& app_data,
                                                DownloadControl& state,
                                                const std::filesystem::path& opener = "/usr/bin/xdg-open",
                                                std::chrono::milliseconds limit = std::chrono::seconds(30));

// Commands: download_app, open_download_folder.
const std::vector<app::Command>& fetch_commands();

}  // namespace tamrisk::downloads
