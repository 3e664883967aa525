// catalog_check: the order of its events, the batches and the account asked
// per batch, the resolve cache it fills and empties, cancel, busy and stops,
// and the flag it gives back on every way out.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "downloads/queue.hpp"
#include "fakes/maker_server/maker_server.hpp"
#include "library/catalog.hpp"
#include "library/catalog_check.hpp"

namespace tamrisk::catalog {
namespace {

using downloads::CheckVerdict;

std::string key_number(std::size_t i) { return test::MakerServer::sample_key(i); }
std::vector<std::string> keys_upto(std::size_t n) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < n; ++i) keys.push_back(key_number(i));
  return keys;
}
std::string id_of(const std::string& key) { return "7" + key.substr(0, 8); }

downloads::AppleAccount signed_in(std::string dsid) {
  downloads::AppleAccount a;
  a.available = true;
  a.dsid = std::move(dsid);
  return a;
}

// A check whose server, client and window are recorded stand-ins.
struct Check {
  downloads::DownloadControl state;
  std::vector<std::optional<app::CmdResult<downloads::AppleAccount>>> accounts;  // one per batch, last repeats
  std::size_t account_asks = 0;
  std::set<std::string> gone;                  // keys the server does not resolve
  bool reverse_answer = false;                 // the server answers in reverse order
  std::optional<std::size_t> failing_batch;    // 1-based
  std::size_t batches = 0;
  std::map<std::string, CheckVerdict> verdicts;  // by App Store ID; default available
  std::vector<std::string> asked;              // App Store IDs listed
  std::vector<Json> events;
  std::size_t pauses = 0;
  std::function<void()> on_pause;

  CheckDeps deps() {
    CheckDeps d;
    d.account = [this]() -> app::CmdResult<downloads::AppleAccount> {
      const auto& a = accounts.empty() ? std::optional<app::CmdResult<downloads::AppleAccount>>(signed_in("42"))
                                       : accounts[std::min(account_asks, accounts.size() - 1)];
      ++account_asks;
      if (!a) return app::fail("account_status", "Не удалось проверить Apple Account.");
      return *a;
    };
    d.resolve = [this](const std::vector<std::string>& batch) -> app::CmdResult<std::vector<ResolvedApp>> {
      ++batches;
      if (failing_batch && batches == *failing_batch) return app::fail("server", "Сервер недоступен.");
      std::vector<ResolvedApp> out;
      for (const auto& k : batch)
        if (!gone.contains(k)) out.push_back({k, "com.example." + k.substr(0, 8), id_of(k)});
      if (reverse_answer) std::reverse(out.begin(), out.end());
      return out;
    };
    d.list_versions = [this](const std::string& id) {
      asked.push_back(id);
      const auto it = verdicts.find(id);
      return it == verdicts.end() ? CheckVerdict::available() : it->second;
    };
    d.emit = [this](const Json& e) { events.push_back(e); };
    d.pause = [this](std::chrono::milliseconds d) {
      EXPECT_EQ(d, std::chrono::milliseconds(700));
      ++pauses;
      if (on_pause) on_pause();
    };
    return d;
  }
  app::CmdResult<CheckResult> run(const std::vector<std::string>& keys) {
    auto r = catalog_check(state, keys, deps());
    EXPECT_FALSE(state.operation_running->load());  // given back on every way out
    return r;
  }
};

Json event(const std::string& key, const char* status) { return Json{{"key", key}, {"status", status}}; }

std::map<std::string, std::string> cache_entries() {
  auto& cache = resolve_cache();
  std::lock_guard lock(cache.mu);
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : cache.entries) out[k] = v.app_store_id;
  return out;
}

class CatalogCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_cache();
    check_cancelled = false;
  }
  void TearDown() override {
    clear_cache();
    check_cancelled = false;
  }
};

TEST_F(CatalogCheck, EventsFollowTheBatchesAndTheAnswerOrder) {
  Check c;
  const auto keys = keys_upto(26);
  c.gone = {keys[3], keys[1], keys[7], keys[20], keys[24]};
  c.reverse_answer = true;
  c.verdicts[id_of(keys[0])] = CheckVerdict::unavailable();
  c.verdicts[id_of(keys[2])] = CheckVerdict::unknown();
  auto r = c.run(keys);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->serialize().dump(), R"({"stop":null})");
  EXPECT_EQ(c.account_asks, 2u);
  EXPECT_EQ(c.batches, 2u);
  ASSERT_EQ(c.events.size(), 26u);
  // The five keys the server did not carry, in the order given, then the verdicts in the answer's order.
  EXPECT_EQ(c.events[0], event(keys[1], "gone"));
  EXPECT_EQ(c.events[1], event(keys[3], "gone"));
  EXPECT_EQ(c.events[4], event(keys[24], "gone"));
  EXPECT_EQ(c.events[5], event(keys[23], "available"));
  EXPECT_EQ(c.events[23], event(keys[2], "unknown"));
  EXPECT_EQ(c.events[24], event(keys[0], "unavailable"));
  EXPECT_EQ(c.events[25], event(keys[25], "available"));  // the 26th comes after the whole first batch
  EXPECT_EQ(c.pauses, 21u);  // one after every application asked
  const auto cached = cache_entries();
  EXPECT_EQ(cached.size(), 19u);
  EXPECT_FALSE(cached.contains(keys[0]));
  EXPECT_FALSE(cached.contains(keys[2]));
  EXPECT_EQ(cached.at(keys[25]), id_of(keys[25]));
}

TEST_F(CatalogCheck, CacheFollowsTheLatestVerdictAndTheAccount) {
  const auto keys = keys_upto(3);
  {
    Check c;
    ASSERT_TRUE(c.run(keys));
    EXPECT_EQ(cache_entries().size(), 3u);
  }
  {
    Check c;
    c.verdicts[id_of(keys[1])] = CheckVerdict::unknown();
    ASSERT_TRUE(c.run({keys[1]}));
    EXPECT_EQ(cache_entries().size(), 2u);  // found otherwise: taken out, so a take asks the server again
  }
  {
    Check c;
    c.accounts = {app::CmdResult<downloads::AppleAccount>(signed_in("other"))};
    ASSERT_TRUE(c.run({keys[2]}));
    EXPECT_EQ(cache_entries(), (std::map<std::string, std::string>{{keys[2], id_of(keys[2])}}));
    auto& cache = resolve_cache();
    std::lock_guard lock(cache.mu);
    EXPECT_EQ(cache.account, "other");
  }
}

TEST_F(CatalogCheck, ACacheEmptiedMeanwhileIsLeftEmpty) {
  Check c;
  c.on_pause = [] { clear_cache(); };  // a sign-out between two applications
  ASSERT_TRUE(c.run(keys_upto(3)));
  EXPECT_TRUE(cache_entries().empty());
  EXPECT_EQ(c.events.size(), 3u);
}

TEST_F(CatalogCheck, CancelBeforeTheCheckIsForgottenAndDuringItStops) {
  check_cancelled = true;
  Check before;
  ASSERT_TRUE(before.run(keys_upto(2)));
  EXPECT_EQ(before.events.size(), 2u);

  Check during;
  during.on_pause = [] { check_cancelled = true; };
  auto r = during.run(keys_upto(3));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->serialize().dump(), R"({"stop":["cancelled","Проверка остановлена."]})");
  EXPECT_EQ(during.asked.size(), 1u);
  EXPECT_EQ(during.events.size(), 1u);  // the event already sent stands

  // The client's own answer to a cancel.
  Check client;
  client.verdicts[id_of(key_number(0))] = CheckVerdict::cancelled();
  auto c = client.run(keys_upto(2));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->stop->first, "cancelled");
  EXPECT_TRUE(client.events.empty());
}

TEST_F(CatalogCheck, StopsAndFailures) {
  auto signed_out = signed_in("1");
  signed_out.available = false;
  auto no_ids = signed_in("1");
  no_ids.dsid.reset();
  for (const auto& account : {signed_out, no_ids}) {
    Check c;
    c.accounts = {app::CmdResult<downloads::AppleAccount>(account)};
    auto r = c.run(keys_upto(2));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->serialize().dump(), R"({"stop":["apple_login","Войдите в Apple ID, чтобы проверить доступность."]})");
    EXPECT_EQ(c.batches, 0u);
    EXPECT_TRUE(c.events.empty());
  }
  {
    Check c;
    c.accounts = {std::nullopt};
    auto r = c.run(keys_upto(2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "account_status");
  }
  {
    // A stop of the client: its code and message, no event for that application.
    Check c;
    c.verdicts[id_of(key_number(1))] = CheckVerdict::stopped(downloads::check_stops::kSignInAgain);
    auto r = c.run(keys_upto(3));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stop, (std::pair<std::string, std::string>{"apple_login",
                                                             "Apple просит войти заново. Войдите в Apple ID и продолжите проверку."}));
    EXPECT_EQ(c.events, (std::vector<Json>{event(key_number(0), "available")}));
  }
  {
    // The server fails for the third batch: its error; what the first two did stays.
    Check c;
    c.failing_batch = 3;
    auto r = c.run(keys_upto(60));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (app::CommandError{"server", "Сервер недоступен."}));
    EXPECT_EQ(c.events.size(), 50u);
    EXPECT_EQ(cache_entries().size(), 50u);
  }
}

// The check asks the client only once the sign-in preparation start-up
// registered is ready; before that it stops with the preparation's words and
// reports nothing.
TEST_F(CatalogCheck, WaitsForTheSignInPreparation) {
  bool ready = false;
  downloads::set_preparation_probe(
      [&ready] { return std::optional<downloads::PrepareView>(downloads::PrepareView{ready, 0, std::nullopt}); });
  Check c;
  auto deps = c.deps();
  deps.list_versions = ask_versions;
  auto r = catalog_check(c.state, keys_upto(2), deps);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->serialize().dump(),
            R"({"stop":["network","Программа ещё готовит файлы для связи с Apple. Повторите немного позже."]})");
  EXPECT_TRUE(c.events.empty());

  // Ready: the client is asked (none is beside this test program).
  ready = true;
  EXPECT_EQ(ask_versions("123"), CheckVerdict::stopped(downloads::check_stops::kToolMissing));
  downloads::set_preparation_probe({});
}

TEST_F(CatalogCheck, BusyAndBadKeysRunNothing) {
  Check busy;
  busy.state.operation_running->store(true);
  auto r = catalog_check(busy.state, keys_upto(2), busy.deps());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (app::CommandError{"busy", "Сначала завершите перенос или вход, затем повторите операцию."}));
  EXPECT_TRUE(busy.state.operation_running->load());  // still the other operation's
  EXPECT_EQ(busy.account_asks, 0u);

  check_cancelled = true;
  Check bad;
  auto invalid = bad.run(keys_upto(1001));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().code, "invalid_request");
  EXPECT_TRUE(check_cancelled.load());  // nothing ran, not even the reset
}

}  // namespace
}  // namespace tamrisk::catalog
