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

// The queue folders of this program that may still hold what a download
// left: a mark each ("Downloads-<uuid>", "PersonalDownloads-<uuid>") in this
// folder of the application-data folder, made before the queue folder and
// dropped once it is cleared. Folders without a mark (a user's own, however
// named) are never touched, nor is anything in this folder but marks; when it
// is not a plain folder (a link), nothing is read or written through it.
std::filesystem::path queue_marks_dir(const std::filesystem::path& app_data);

// Clears one marked queue folder: the partial packages and the App Store
// client's temporary files beside them ("<id>.partial.ipa" and
// "<id>.partial.ipa.*") go, then the folder itself when nothing else is left,
// then its mark. An unmarked folder is left alone; failures are ignored.
// Only while no download runs in it.
void clear_queue_folder(const std::filesystem::path& folder);
// Clears every marked queue folder under `app_data`. Only while no download runs.
void clear_earlier_queues(const std::filesystem::path& app_data);

// On the program's exit: stops a download under way, waits at most `wait`
// for it to end (the client is given its time to end upstream), then clears
// the current queue folder.
void end_for_exit(DownloadControl& state, std::chrono::milliseconds wait = std::chrono::seconds(6));

// Commands: prepare_downloads, end_transfer.
const std::vector<app::Command>& queue_commands();

}  // namespace tamrisk::downloads
