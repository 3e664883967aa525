// The transfer queue: download preparation opens it (account checked, sign-in
// data ready, a fresh download folder), the end of a transfer closes it, and
// in between every download, installation and transfer start is held against
// it with the checks here: the request's shape, the phone's account snapshot
// and whether the signed-in Apple ID is still the queue's.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_error.hpp"
#include "core/dispatcher.hpp"
#include "downloads/appstore_client.hpp"
#include "downloads/downloads.hpp"
#include "util/result.hpp"

namespace tamrisk::downloads {

// Whether a request is well-formed: external version id and version (when
// given and not empty), App Store ID (leading zeros allowed, not "0") and
// bundle id.
bool validate_download_request(const DownloadRequest& request);

// A version text as requests and answers may carry it: at most 64 characters,
// none of them a control character.
bool is_version_text(std::string_view text);

// The application a purchase account is checked for.
struct AppOfRequest {
  std::string bundle_id;
  std::string app_store_id;
};

// The phone's account snapshot for an expected account: nothing without one,
// "account_snapshot" without a binding token, else what the snapshot holds.
app::CmdResult<std::optional<AccountAttribution>> account_snapshot_error(
    const std::optional<ExpectedAccount>& expected, const std::optional<AppOfRequest>& app = std::nullopt);

// The purchase record of an application when the snapshot confirms the
// expected account (same DSID, or same e-mail hash); nothing otherwise.
std::optional<AccountAttribution> matches_expected_account(const std::optional<ExpectedAccount>& expected,
                                                           const AppOfRequest& app);

// The saved-files choice against the saved account: the address trimmed and
// lower-cased, nothing when neither is given, else "saved_account".
app::CmdResult<std::optional<std::string>> saved_account_error(bool use_saved,
                                                               const std::optional<std::string>& saved_account);

// The "folder" error of a download folder that cannot be created.
app::CommandError download_folder_error();

// Whether an attribution names the signed-in account: same DSID when both
// have one, else same e-mail hash.
bool account_matches(const AccountAttribution& attribution, const AppleAccount& account);

// A copy of the open queue's record once the signed-in account is shown to be
// the one the queue was opened with ("account", "account_changed").
app::CmdResult<QueueRecord> check_account_unchanged(DownloadControl& state, const IpatoolRunner& run = run_ipatool);

// What download preparation needs of the sign-in preparation: whether it is
// ready, its progress counter and its reason word.
struct PrepareView {
  bool ready = false;
  std::uint64_t done = 0;
  std::optional<std::string> reason;
};
// Nothing while no preparation is running in this process (then nothing is
// waited for).
using PrepareProbe = std::function<std::optional<PrepareView>()>;
// The process-wide probe that the sign-in preparation registers at start-up.
void set_preparation_probe(PrepareProbe probe);
PrepareProbe preparation_probe();

struct PrepareArgs {
  std::optional<std::string> mode;  // "personal" or "service"
  bool use_saved = false;
  std::optional<std::string> saved_account;
  std::optional<ExpectedAccount> expected_account;
};

// The wait for the sign-in preparation: ticks without progress before giving up.
struct PrepareWait {
  std::chrono::milliseconds tick{1000};
  int ticks = 180;
};

// Opens the transfer queue; answers the new download folder.
app::CmdResult<std::filesystem::path> prepare_downloads(const std::optional<std::filesystem::path>& app_data,
                                                        DownloadControl& state, const PrepareArgs& args,
                                                        const PrepareProbe& probe,
                                                        const IpatoolRunner& run = run_ipatool,
                                                        const PrepareWait& wait = {});

// Closes the queue; its download folder goes when it is empty.
app::CmdResult<util::Unit> end_transfer(DownloadControl& state);

// Removes the ".partial.ipa" files left in the queue folders directly under
// `root`, and each folder that this leaves empty; failures are ignored. Only
// while no download runs.
void remove_partial_files(const std::filesystem::path& root);

// Commands: prepare_downloads, end_transfer.
const std::vector<app::Command>& queue_commands();

}  // namespace tamrisk::downloads
