// The applications installed on a phone (placeholders included), read through
// the "--read-apps" child mode and decoded into InstalledApp records sorted by
// name, with their purchase accounts.
#pragma once

#include <plist/plist.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_error.hpp"
#include "util/json.hpp"

namespace tamrisk::devices {

struct InstalledApp {
  std::string bundle_id;
  std::string name;
  std::string version;
  std::optional<std::string> app_store_id;
  std::optional<std::string> external_version_id;
  std::optional<std::string> store_country;
  bool is_placeholder = false;
  bool is_demoted = false;
  std::optional<std::string> account_dsid;
  std::optional<std::string> account_email_masked;
  std::optional<std::string> account_email_full;
  std::optional<std::string> account_email_hash;
  bool account_email_ambiguous = false;
  std::optional<std::string> account_email_label_masked;
  // One list for all records of an account (a phone may name thousands of
  // addresses for one account; a copy per record would grow with the square).
  std::shared_ptr<const std::vector<std::string>> account_email_aliases_masked;
  std::optional<std::string> signer_identity;
  std::optional<std::string> account_binding;

  const std::vector<std::string>& aliases_masked() const;

  // The 17 keys, always all present, in their fixed order.
  Json serialize() const;
};

// Decodes the child's output (XML or binary property list) into records,
// sorted by the Unicode lowercase form of their names; "invalid_response"
// when it is not a property list of applications.
app::CmdResult<std::vector<InstalledApp>> parse_app_list(std::string_view bytes);

// What the command makes of the child's output: the records of
// parse_app_list with their purchase accounts attributed (the account
// snapshot gains the listing's table). "scan_unavailable" when no binding
// token can be made.
app::CmdResult<std::vector<InstalledApp>> read_app_list(std::string_view bytes);

// bundleShortVersionString of store metadata (a dictionary, or data holding a
// property list with a dictionary on top): cleaned, trimmed, 1 to 64 characters.
std::optional<std::string> short_version(plist_t metadata);

// The command: runs the child for `udid`, decodes, attributes the accounts.
app::CmdResult<std::vector<InstalledApp>> list_apps(std::string_view udid);
// The same with the child program given (the running executable above).
app::CmdResult<std::vector<InstalledApp>> list_apps(std::string_view udid, const std::filesystem::path& program);

}  // namespace tamrisk::devices
