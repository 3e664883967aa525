// The account-and-download side's shared state: which long operation may run,
// the user's stop request, the account mode, the open transfer queue and the
// progress of the running download. Also the request record that downloads
// and installations are given.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "account/download_progress.hpp"
#include "app/command_error.hpp"
#include "app/dispatcher.hpp"
#include "platform/process.hpp"
#include "util/result.hpp"

namespace tamrisk::downloads {

// The purchase account an application must be fetched with, as the front end
// sends it.
struct ExpectedAccount {
  std::optional<std::string> dsid;
  std::optional<std::string> email_hash;
  std::optional<std::string> binding_token;
};

// One application to fetch or install.
struct DownloadRequest {
  std::string name;
  std::string bundle_id;
  std::string app_store_id;
  std::optional<ExpectedAccount> expected_account;
  std::optional<std::string> external_version_id;
  std::optional<std::string> version;
};

// What the phone's account snapshot holds for one listed application.
struct AccountAttribution {
  std::optional<std::string> dsid;
  std::optional<std::string> email_hash;
  std::optional<std::string> extra;
};

// What download preparation records when it opens a transfer queue.
struct QueueRecord {
  std::optional<std::string> recorded_email;  // the signed-in Apple ID then
  std::optional<std::string> saved_account;   // trimmed, lower-cased; only with saved_only
  std::optional<AccountAttribution> expected_account;
  bool saved_only = false;  // the queue installs saved packages and downloads nothing
};

// A claimed operation-running flag; giving it back clears the flag. Move-only,
// released exactly once (at the latest when it goes away).
class OperationGuard {
 public:
  explicit OperationGuard(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  OperationGuard(OperationGuard&& other) noexcept : flag_(std::move(other.flag_)) {}
  OperationGuard& operator=(OperationGuard&& other) noexcept;
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;
  ~OperationGuard() { release(); }
  void release();

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

class DownloadControl {
 public:
  struct ProgressSlot {
    std::mutex mutex;
    download_progress::DownloadProgress value;  // guarded by mutex
  };

  // One long operation of this side at a time (a sign-in session keeps its own
  // handle to it, hence shared).
  std::shared_ptr<std::atomic<bool>> operation_running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ProgressSlot> progress_record = std::make_shared<ProgressSlot>();

  std::mutex folder_mutex;
  std::optional<std::filesystem::path> folder;  // guarded by folder_mutex

  std::mutex queue_mutex;
  std::optional<QueueRecord> queue;  // guarded by queue_mutex

  // Guards no data: makes testing several flags and claiming one a single step.
  std::mutex flags_mutex;
  std::atomic<bool> stop{false};
  std::atomic<bool> personal_mode{false};
  std::atomic<bool> installing{false};
  std::atomic<bool> transfer_open{false};

  // Claims the operation-running flag unless an operation, an installation or
  // an open transfer queue is in the way ("busy").
  app::CmdResult<OperationGuard> ensure_not_busy();

  // A copy of the progress record.
  download_progress::DownloadProgress progress() const;

  // Rewrites the open personal session's marker with the exit choice (sign
  // out at its end, or keep the sign-in); nothing without a marker. Busy while
  // a transfer, an installation or an operation other than a sign-in runs.
  app::CmdResult<util::Unit> set_exit_choice(const std::optional<std::filesystem::path>& app_data, bool keep_login,
                                             bool sign_in_running);
  // Forgets the current download folder.
  void forget_folder();
};

// The refusal of `ensure_not_busy`.
app::CommandError busy_error();

// Passes a started installer through; a start failure becomes the "install"
// error (the system's reason is not shown).
app::CmdResult<platform::Child> install_start_error(util::Result<platform::Child, std::error_code> started);

// Commands of the state itself: download_progress, cancel_downloads.
const std::vector<app::Command>& download_commands();

}  // namespace tamrisk::downloads

namespace tamrisk::app {

template <>
struct ArgReader<downloads::ExpectedAccount> {
  static downloads::ExpectedAccount read(const Json& v);
};
template <>
struct ArgReader<downloads::DownloadRequest> {
  static downloads::DownloadRequest read(const Json& v);
};
template <>
struct refuses_repeated_keys<downloads::ExpectedAccount> : std::true_type {};
template <>
struct refuses_repeated_keys<downloads::DownloadRequest> : std::true_type {};

}  // namespace tamrisk::app
