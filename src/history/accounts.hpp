// Apple IDs as the history keeps them: a masked address to show and a keyed
// fingerprint to filter by, never the address itself; and the masks applied
// to free texts before they are stored or sent.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "history/inputs.hpp"
#include "history/records.hpp"
#include "shell/app_handle.hpp"

namespace tamrisk::history {

// The file in the application-data folder that holds this installation's
// fingerprint key (32 random bytes, 0600), made on first use.
inline constexpr std::string_view kFingerprintKeyFile = "account-fp.key";

// The fingerprint key of the installation whose data folder `app` names, or
// nothing when it cannot be read or made within `wait`.
std::optional<std::string> fingerprint_key(shell::AppHandle& app,
                                           std::chrono::milliseconds wait = std::chrono::seconds(2));

// The fingerprint (32 lower-case hexadecimal digits) of an e-mail hash (64
// hexadecimal digits, either case), or nothing without a key or a hash.
std::optional<std::string> account_fingerprint(shell::AppHandle& app, std::string_view hash);

// The same with the key given: the derivation itself.
std::optional<std::string> fingerprint_with_key(std::string_view key, std::string_view hash);

// The account an item keeps of what the front end knows of an Apple ID.
std::optional<Account> account_for_attempt(shell::AppHandle& app, const std::optional<AccountInput>& input);

// A full address masked, or an already masked one kept (lower-cased) when it
// has the mask's form; nothing otherwise.
std::optional<std::string> mask_email(std::string_view text);

// Every space-separated piece holding "@" becomes "Apple ID".
std::string redact_emails(std::string_view text);

// One space-separated piece with an e-mail address masked (or the piece made
// "***" when it cannot be) or a long hexadecimal identifier made "***".
std::string mask_contact_tokens(std::string_view piece);

}  // namespace tamrisk::history
