// catalog_take: which keys the resolve cache answers for the signed-in
// account, how the rest travels in batches, and what a failed batch leaves.
#include <gtest/gtest.h>

#include "fakes/maker_server/maker_server.hpp"
#include "library/catalog.hpp"
#include "library/catalog_resolve.hpp"

namespace tamrisk::catalog {
namespace {

std::string key_number(std::size_t i) { return test::MakerServer::sample_key(i); }

std::vector<std::string> keys_upto(std::size_t n) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < n; ++i) keys.push_back(key_number(i));
  return keys;
}

ResolvedApp app_for(const std::string& key) { return {key, "com.example." + key.substr(0, 8), "9" + key.substr(0, 8)}; }

downloads::AppleAccount signed_in(std::optional<std::string> dsid, std::optional<std::string> hash = std::nullopt) {
  downloads::AppleAccount a;
  a.available = true;
  a.email = "anna@example.com";
  a.dsid = std::move(dsid);
  a.email_hash = std::move(hash);
  return a;
}

// A server stand-in that resolves every key it is asked for, recording the batches.
struct Take {
  std::vector<std::vector<std::string>> batches;
  std::optional<std::size_t> failing_batch;
  std::optional<app::CmdResult<downloads::AppleAccount>> account;

  app::CmdResult<std::vector<ResolvedApp>> run(const std::vector<std::string>& keys) {
    return catalog_take(
        keys,
        [this]() -> app::CmdResult<downloads::AppleAccount> {
          if (account) return *account;
          return app::fail("account_status", "нет");
        },
        [this](const std::vector<std::string>& batch) -> app::CmdResult<std::vector<ResolvedApp>> {
          batches.push_back(batch);
          if (failing_batch && batches.size() == *failing_batch) return app::fail("server", "Сервер недоступен.");
          std::vector<ResolvedApp> out;
          for (const auto& k : batch) out.push_back(app_for(k));
          return out;
        });
  }
};

void bind_cache(const std::string& account, const std::vector<std::string>& keys) {
  auto& cache = resolve_cache();
  std::lock_guard lock(cache.mu);
  cache.account = account;
  cache.entries.clear();
  for (const auto& k : keys) cache.entries[k] = {k, "com.cached." + k.substr(0, 8), "5"};
}

std::size_t cached_entries() {
  auto& cache = resolve_cache();
  std::lock_guard lock(cache.mu);
  return cache.account ? cache.entries.size() : 0;
}

class CatalogTake : public ::testing::Test {
 protected:
  void SetUp() override { clear_cache(); }
  void TearDown() override { clear_cache(); }
};

TEST_F(CatalogTake, BatchesOfTwentyFiveInTheOrderGiven) {
  for (auto [n, sizes] : std::vector<std::pair<std::size_t, std::vector<std::size_t>>>{
           {26, {25, 1}}, {300, std::vector<std::size_t>(12, 25)}, {1, {1}}}) {
    Take t;
    const auto keys = keys_upto(n);
    auto r = t.run(keys);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), n);
    EXPECT_EQ(r->back(), app_for(keys.back()));
    std::vector<std::size_t> got;
    std::vector<std::string> sent;
    for (const auto& b : t.batches) {
      got.push_back(b.size());
      sent.insert(sent.end(), b.begin(), b.end());
    }
    EXPECT_EQ(got, sizes);
    EXPECT_EQ(sent, keys);
  }
  Take t;
  auto r = t.run(keys_upto(301));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "invalid_request");
  EXPECT_TRUE(t.batches.empty());
}

TEST_F(CatalogTake, SameAccountTakesCachedKeysFirst) {
  const auto keys = keys_upto(4);
  bind_cache("0001234567", {keys[1], keys[3]});
  Take t;
  t.account = signed_in("0001234567", "hash");
  auto r = t.run({keys[3], keys[2], keys[1], keys[0]});
  ASSERT_TRUE(r);
  EXPECT_EQ(t.batches, (std::vector<std::vector<std::string>>{{keys[2], keys[0]}}));
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].key, keys[3]);
  EXPECT_EQ((*r)[0].bundle_id, "com.cached." + keys[3].substr(0, 8));
  EXPECT_EQ((*r)[1].key, keys[1]);
  EXPECT_EQ((*r)[2], app_for(keys[2]));
  EXPECT_EQ((*r)[3], app_for(keys[0]));
  EXPECT_EQ(cached_entries(), 2u);  // taking never stores

  Take all;
  all.account = signed_in("0001234567");
  ASSERT_TRUE(all.run({keys[1], keys[3]}));
  EXPECT_TRUE(all.batches.empty());
}

TEST_F(CatalogTake, AnotherOrNoAccountEmptiesTheCache) {
  const auto keys = keys_upto(2);
  // The e-mail hash counts when there is no dsid; an empty dsid is a dsid.
  EXPECT_EQ(account_key(signed_in(std::nullopt, "hash")), "hash");
  EXPECT_EQ(account_key(signed_in("", "hash")), "");
  auto signed_out = signed_in("1");
  signed_out.available = false;
  EXPECT_EQ(account_key(signed_out), std::nullopt);

  std::vector<std::optional<app::CmdResult<downloads::AppleAccount>>> others = {
      std::nullopt, app::CmdResult<downloads::AppleAccount>(signed_in("other")),
      app::CmdResult<downloads::AppleAccount>(signed_out)};
  for (const auto& account : others) {
    bind_cache("0001234567", keys);
    Take t;
    t.account = account;
    auto r = t.run(keys);
    ASSERT_TRUE(r);
    EXPECT_EQ(t.batches.size(), 1u);
    EXPECT_EQ(*r, (std::vector<ResolvedApp>{app_for(keys[0]), app_for(keys[1])}));
    EXPECT_EQ(cached_entries(), 0u);
  }
}

TEST_F(CatalogTake, AFailedBatchFailsTheWholeTake) {
  Take t;
  t.failing_batch = 2;
  auto r = t.run(keys_upto(60));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (app::CommandError{"server", "Сервер недоступен."}));
  EXPECT_EQ(t.batches.size(), 2u);  // the third is never asked
}

TEST_F(CatalogTake, ClearCacheDropsBindingAndEntries) {
  bind_cache("0001234567", keys_upto(3));
  clear_cache();
  auto& cache = resolve_cache();
  std::lock_guard lock(cache.mu);
  EXPECT_FALSE(cache.account);
  EXPECT_TRUE(cache.entries.empty());
}

}  // namespace
}  // namespace tamrisk::catalog
