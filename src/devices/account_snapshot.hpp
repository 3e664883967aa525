// Purchase-account attribution: the account fields that only the whole list of
// one phone can tell, and a random binding token per record, remembered in a
// process-wide snapshot of the last 32 listings. Later requests send a token
// back; the snapshot tells which application and account it was issued for.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_error.hpp"
#include "devices/app_list.hpp"

namespace tamrisk::devices {

inline constexpr std::size_t kSnapshotTables = 32;
inline constexpr std::string_view kAppleSigner = "Apple iPhone OS Application Signing";

struct BoundAccount {
  std::optional<std::string> dsid;
  std::optional<std::string> email_hash;
  std::optional<std::string> email_masked;  // never set in what is stored here
  bool operator==(const BoundAccount&) const = default;
};

struct AccountBinding {
  std::string bundle_id;
  std::optional<std::string> app_store_id;
  std::optional<BoundAccount> account;
  bool exact = false;  // the application's own account, not the inferred main one
  bool operator==(const AccountBinding&) const = default;
};

struct AppRef {
  std::string bundle_id;
  std::string app_store_id;
};

// Makes one binding token; nothing when the random source fails.
using TokenSource = std::function<std::optional<std::string>()>;

// Reconciles e-mails per DSPersonID, infers the main purchase account, gives
// every record a token and publishes the list's table. False (and nothing
// published) when no token could be made.
bool attribute_apps_to_accounts(std::vector<InstalledApp>& apps, const TokenSource& tokens);
bool attribute_apps_to_accounts(std::vector<InstalledApp>& apps);

// What was recorded for `token`, checked against `app` when given.
app::CmdResult<AccountBinding> check_account_snapshot(std::string_view token, const std::optional<AppRef>& app);

// The recorded account when it is the application's own; nothing otherwise.
app::CmdResult<std::optional<BoundAccount>> check_account_snapshot_for_download(std::string_view token,
                                                                               const std::optional<AppRef>& app);

}  // namespace tamrisk::devices
