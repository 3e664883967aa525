#include "library/catalog_resolve.hpp"

#include <algorithm>

#include "library/catalog.hpp"

namespace tamrisk::catalog {

app::CmdResult<std::vector<ResolvedApp>> resolve(server::Client& client, const std::vector<std::string>& batch,
                                                 const ResolveSources& sources) {
  ClientSecret secret;
  {
    ClientSecret drawn;
    if (!sources.random(drawn.bytes.data(), drawn.bytes.size()))
      return app::fail("random", "Не удалось подготовить защищённый запрос.");
    secret.bytes = drawn.bytes;
  }
  const auto client_public = platform::x25519_public(secret.bytes);
  if (!client_public) return app::fail("random", "Не удалось подготовить защищённый запрос.");
  const std::string client_key = server::base64url_encode(as_text(*client_public));

  auto answer = client.request_with_retry(
      server::ServerRequest{"POST", "/catalog/resolve", resolve_request(client_key, batch), kResolveLimit});
  if (!answer) return util::Err{std::move(answer).error()};
  auto payload = server::verify_envelope(answer.value(), kSignatureDomain, client.settings().pin);
  if (!payload) return util::Err{std::move(payload).error()};
  return open_resolve_answer(payload.value(), secret.bytes, batch, sources.now());
}

ResolveCache& resolve_cache() {
  static auto* cache = new ResolveCache();  // outlives every task
  return *cache;
}

void clear_cache() {
  auto& cache = resolve_cache();
  std::lock_guard lock(cache.mu);
  cache.account.reset();
  cache.entries.clear();
}

std::optional<std::string> account_key(const downloads::AppleAccount& account) {
  if (!account.available) return std::nullopt;
  if (account.dsid) return account.dsid;
  return account.email_hash;
}

app::CmdResult<std::vector<ResolvedApp>> catalog_take(const std::vector<std::string>& keys, const AccountSource& account,
                                                      const BatchResolver& resolve_batch) {
  if (auto valid = validate_keys(keys, kTakeLimit); !valid) return util::Err{std::move(valid).error()};
  std::optional<std::string> current;
  if (auto status = account(); status) current = account_key(status.value());

  std::vector<ResolvedApp> found;
  std::vector<std::string> rest;
  {
    auto& cache = resolve_cache();
    std::lock_guard lock(cache.mu);
    if (cache.account && !(current && *current == *cache.account)) {
      cache.account.reset();
      cache.entries.clear();
    }
    for (const auto& k : keys) {
      const auto it = cache.entries.find(k);
      if (it != cache.entries.end())
        found.push_back(ResolvedApp{k, it->second.bundle_id, it->second.app_store_id});
      else
        rest.push_back(k);
    }
  }
  for (std::size_t i = 0; i < rest.size(); i += kBatchKeys) {
    const std::vector<std::string> batch(rest.begin() + static_cast<std::ptrdiff_t>(i),
                                         rest.begin() + static_cast<std::ptrdiff_t>(std::min(rest.size(), i + kBatchKeys)));
    auto resolved = resolve_batch(batch);
    if (!resolved) return util::Err{std::move(resolved).error()};
    for (auto& app : resolved.value()) found.push_back(std::move(app));
  }
  return found;
}

}  // namespace tamrisk::catalog
