// Catalog keys into bundle ids and App Store IDs: the resolve request with its
// one-time X25519 key, the opening of the server's signed and sealed answer,
// the per-account cache of keys a check found available, and `catalog_take`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/command_error.hpp"
#include "downloads/appstore_client.hpp"
#include "platform/crypto.hpp"
#include "server/client.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace tamrisk::catalog {

inline constexpr std::string_view kProtocol = "zembra.catalog.v1";
// What the server's signature covers before the payload: the protocol and a NUL.
inline constexpr std::string_view kSignatureDomain{"zembra.catalog.v1\0", 18};
inline constexpr std::string_view kResolveInfo = "zembra.catalog.resolve.v1";
inline constexpr std::size_t kBatchKeys = 25;
inline constexpr std::size_t kTakeLimit = 300;
inline constexpr std::size_t kCheckLimit = 1000;
inline constexpr std::size_t kResolveLimit = 64000;
// How far the answer's issue time may stand from our clock, either way.
inline constexpr std::uint64_t kFreshSeconds = 300;

// One application of an opened answer.
struct ResolvedApp {
  std::string key;
  std::string bundle_id;
  std::string app_store_id;
  // {"key", "bundleId", "appStoreId"}: one item of catalog_take's answer.
  Json to_take_item() const;
  bool operator==(const ResolvedApp&) const = default;
};

// A 32-byte X25519 secret (or a secret derived from one), wiped when it goes.
struct ClientSecret {
  platform::X25519Key bytes{};
  ClientSecret() = default;
  ClientSecret(const ClientSecret&) = delete;
  ClientSecret& operator=(const ClientSecret&) = delete;
  ~ClientSecret() { platform::wipe(bytes); }
};
std::string_view as_text(const platform::X25519Key& key);

// "catalog_answer": whatever is wrong inside the signed payload.
app::CommandError answer_error();

// 1 to `limit` distinct catalog keys, or "invalid_request".
app::CmdResult<util::Unit> validate_keys(const std::vector<std::string>& keys, std::size_t limit);

// The sealed data's additional data: compact {"client_key","issued_at","protocol","server_key"}.
std::string resolve_aad(std::string_view client_key, std::uint64_t issued_at, std::string_view server_key);

// One element of the plaintext's "apps", checked against the batch's keys.
std::optional<ResolvedApp> parse_answer(const Json& element, const std::vector<std::string>& keys);

// Checks that the signed payload answers this request and is fresh, opens the
// sealed list with `secret` and answers it in the answer's order, or
// `answer_error()`. Every key material derived here is wiped before it returns.
app::CmdResult<std::vector<ResolvedApp>> open_resolve_answer(const Json& payload, const platform::X25519Key& secret,
                                                             const std::vector<std::string>& keys, std::uint64_t now);

// The request body {"client_key", "keys"}.
Json resolve_request(std::string_view client_key, const std::vector<std::string>& keys);

// What a resolve takes from outside, replaceable in tests.
struct ResolveSources {
  std::function<bool(std::uint8_t*, std::size_t)> random = platform::random_bytes;
  std::function<std::uint64_t()> now = [] {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return s.count() > 0 ? static_cast<std::uint64_t>(s.count()) : std::uint64_t{0};
  };
};

// One batch of at most 25 keys through "/catalog/resolve".
app::CmdResult<std::vector<ResolvedApp>> resolve(server::Client& client, const std::vector<std::string>& batch,
                                                 const ResolveSources& sources = {});

// The process-wide cache of keys a catalog check found available, bound to
// one Apple account. Never held across a request.
struct ResolveCache {
  std::mutex mu;
  std::optional<std::string> account;  // nothing: empty
  std::unordered_map<std::string, ResolvedApp> entries;
};
ResolveCache& resolve_cache();

// The account the cache is bound to: the dsid (even empty), else the e-mail
// hash, of an available account; nothing otherwise.
std::optional<std::string> account_key(const downloads::AppleAccount& account);

using AccountSource = std::function<app::CmdResult<downloads::AppleAccount>()>;
using BatchResolver = std::function<app::CmdResult<std::vector<ResolvedApp>>(const std::vector<std::string>&)>;

// The body of `catalog_take`: cached items first (in the order asked), then
// the resolved ones batch by batch. Never fills the cache.
app::CmdResult<std::vector<ResolvedApp>> catalog_take(const std::vector<std::string>& keys, const AccountSource& account,
                                                      const BatchResolver& resolve_batch);

}  // namespace tamrisk::catalog
