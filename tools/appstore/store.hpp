// The bundled App Store client serves a local store instead of Apple's: a
// folder whose "store.json" lists the accounts that may sign in and the
// applications with their versions. The same records choose the failures the
// client acts out (a wrong password is simply one that differs from the
// record; a rate limit, a missing licence, a dropped connection are flags), so
// tests and a person trying the program drive one and the same client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tamrisk::appstore {

// Bounds on what a store file may hold; anything beyond is refused.
inline constexpr std::size_t kMaxStoreBytes = 8u << 20;
inline constexpr std::size_t kMaxNesting = 16;
inline constexpr std::size_t kMaxText = 4096;
inline constexpr std::size_t kMaxAccounts = 1000;
inline constexpr std::size_t kMaxApps = 10000;
inline constexpr std::size_t kMaxVersions = 1000;
inline constexpr std::uint64_t kMaxPackageFill = 1ull << 30;
inline constexpr std::uint64_t kMaxDelayMs = 60'000;
inline constexpr std::uint64_t kMaxPrepareFailures = 1000;

struct Account {
  std::string email;
  std::string password;
  std::optional<std::string> code;  // a two-factor code is asked only when set
  nlohmann::json dsid;              // printed as stored: a text or a non-negative integer (or null)
  std::optional<std::string> storefront;
  std::string name;
  // Sign-in refusals: "rate_limit", "locked", "no_answer"; empty for none.
  std::string login_failure;
};

struct Version {
  std::string external_id;  // decimal digits
  std::string display;      // CFBundleShortVersionString
};

struct App {
  std::string id;  // App Store ID, decimal digits
  std::string bundle_id;
  std::string name;
  std::vector<Version> versions;  // the last one is the current version
  // Accounts (e-mail, compared ignoring ASCII case) holding a licence; absent: every account.
  std::optional<std::vector<std::string>> licensed;
  // Download refusals: "rate_limit", "network" (fails half way), "unavailable",
  // "delisted", "not_available"; empty for none.
  std::string failure;
  std::uint64_t fill_bytes = 65536;  // size of the filler executable in the package
  std::uint64_t delay_ms = 0;        // pause after each 64 KiB written (a slow download)
};

// How "auth info" answers, whatever the signed-in account: "" (normally),
// "silent" (prints nothing, succeeds), "flood" (1 MiB of output), "hang" (never
// ends on its own), "keychain" (fails with another keychain error).
struct Store {
  std::vector<Account> accounts;
  std::vector<App> apps;
  std::string auth_info;
  bool revoke_fails = false;
  std::uint64_t prepare_failures = 0;  // the first N "prepare" runs fail
  std::string prepare_error = "network";
  std::uint64_t prepare_total = 1'000'000;

  const Account* find_account(std::string_view email) const;
  const App* find_app(std::string_view id) const;
};

// Reads a store file. The error text says what is wrong (in English: the
// client's own messages are English).
struct StoreResult {
  std::optional<Store> store;
  std::string error;
};
StoreResult parse_store(std::string_view bytes);

// True when `email` holds a licence for `app`.
bool has_licence(const App& app, std::string_view email);

// The deepest nesting of arrays and objects in a JSON text (strings skipped).
std::size_t json_nesting(std::string_view text);

}  // namespace tamrisk::appstore
