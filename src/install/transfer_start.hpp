// The start of a transfer step: every request of one action ("download" or
// "install") on one phone is checked before anything is fetched or installed.
// An installation needs a saved package that the queue may install: one of
// the queue's own download folder, or one saved under the queue's Apple ID
// when the phone's purchase account agrees, so copies of one Apple ID are
// never installed under another.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/command_error.hpp"
#include "core/dispatcher.hpp"
#include "downloads/appstore_client.hpp"
#include "downloads/downloads.hpp"

namespace tamrisk::downloads {

// Checks the requests; answers a fresh queue id.
app::CmdResult<std::string> transfer_begin(const std::optional<std::filesystem::path>& app_data,
                                           DownloadControl& state, const std::string& action, const std::string& udid,
                                           const std::vector<DownloadRequest>& requests,
                                           const IpatoolRunner& run = run_ipatool);

// The package an installation of `request` takes: the first that the checks
// of transfer_begin accept (the queue's folder first, newest sidecar first
// among the saved ones). The same errors as transfer_begin.
app::CmdResult<std::filesystem::path> package_for_install(const std::optional<std::filesystem::path>& app_data,
                                                          DownloadControl& state, const DownloadRequest& request,
                                                          const IpatoolRunner& run = run_ipatool);

// Commands: transfer_begin.
const std::vector<app::Command>& transfer_commands();

}  // namespace tamrisk::downloads
