// Installing one saved package on the target phone: the package is checked
// again, the phone is asked whether the application is already there,
// ideviceinstaller runs under a stop flag and a time limit while its output
// becomes progress events, and the result is proven by asking the phone again.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/command_error.hpp"
#include "core/dispatcher.hpp"
#include "downloads/downloads.hpp"
#include "install/progress.hpp"
#include "shell/app_handle.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tamrisk::install {

// The managed state of installations: only the stop flag. Set by
// cancel_installation, cleared by prepare_installation, read by the
// installation at fixed points; it lives across calls.
class InstallControl {
 public:
  std::atomic<bool> stop{false};
};

// The answer of install_app.
struct InstallResult {
  std::string status;  // "installed", "skipped", "cancelled" or "error"
  std::string message;
  std::optional<std::string> code;
  std::optional<std::string> detail;
  bool started = false;

  // Optional members only when present; "started" only when true.
  Json serialize() const;
};

InstallResult outcome(std::string status, std::string message);

// The waits of an installation; tests shorten them.
struct InstallTimings {
  std::chrono::milliseconds poll{400};              // installer exit checks
  std::chrono::milliseconds limit{900'000};         // the installer is stopped after this
  std::chrono::milliseconds presence_retry{2'000};  // between presence checks
  std::chrono::milliseconds probe_retry{1'000};     // between the two connection probes
  // When set, called once the installer has started and before its limit
  // counts (a test waits there for its stand-in to show that it runs).
  std::function<void()> installer_started = nullptr;
};

// Checks that the signed-in account is still the one the transfer queue was
// opened with; it holds the account subsystem's answer.
using AccountCheck = std::function<app::CmdResult<util::Unit>(downloads::DownloadControl&)>;

// The body of install_app: takes the installation-running flag, checks the
// account and the input, and installs. `started` is set once the installer
// runs. Fails with a CommandError when the installation cannot begin.
app::CmdResult<InstallResult> install_package(shell::AppHandle& app, const std::filesystem::path& package,
                                              const downloads::DownloadRequest& request, const std::string& udid,
                                              downloads::DownloadControl& downloads,
                                              const std::atomic<bool>& stop, std::atomic<bool>& started,
                                              const AccountCheck& account_check,
                                              const InstallTimings& timings = {});

// install_app once the transfer queue has named the package of the request:
// refuses while an update is required, runs the body, and reports whether the
// installer was started.
app::CmdResult<InstallResult> install_app(shell::AppHandle& app, downloads::DownloadControl& downloads,
                                          InstallControl& control, const downloads::DownloadRequest& request,
                                          const std::string& udid, const std::filesystem::path& package,
                                          const AccountCheck& account_check, const InstallTimings& timings = {});

// Removes a package of the personal mode (one inside a folder directly under
// "PersonalDownloads") with its sidecar; anything else is left alone. False
// when a removal failed.
bool remove_temporary_package(const std::filesystem::path& package, bool personal_mode);

// The phone's connection after a failed installation: listed and answering
// (connected), not listed or no USB multiplexer running (disconnected), or
// unknown with a reason word.
ConnectionState probe_connection(const std::string& udid,
                                 std::chrono::milliseconds retry = std::chrono::milliseconds(1'000));

}  // namespace tamrisk::install
