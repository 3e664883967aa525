#include "devices/account_snapshot.hpp"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/uuid.hpp"

namespace tamrisk::devices {
namespace {

using Table = std::unordered_map<std::string, AccountBinding>;

struct Snapshot {
  std::mutex mu;
  std::deque<Table> tables;  // oldest first
};

Snapshot& snapshot() {
  static Snapshot s;
  return s;
}

struct EmailEntry {
  std::string hash;
  std::optional<std::string> masked;
  std::optional<std::string> full;
  std::size_t count = 0;
};

// The e-mails seen with one DSPersonID, in first-seen order, and what the
// records of an ambiguous account are given: worked out once per account.
struct EmailTable {
  std::vector<EmailEntry> entries;
  std::unordered_map<std::string_view, std::size_t> index;  // hash -> entry
  std::optional<std::string> label;
  std::shared_ptr<const std::vector<std::string>> aliases;
  bool settled = false;

  void add(const InstalledApp& app) {
    const std::string& hash = *app.account_email_hash;
    auto found = index.find(hash);
    if (found == index.end()) {
      entries.push_back(EmailEntry{hash, std::nullopt, std::nullopt, 0});
      // Keyed by the record's own text, which stays put while the records
      // are counted; the index is not read after that.
      found = index.emplace(hash, entries.size() - 1).first;
    }
    auto& e = entries[found->second];
    ++e.count;
    if (!e.masked) e.masked = app.account_email_masked;
    if (!e.full) e.full = app.account_email_full;
  }

  // Most used first; then by full address (absent first), then by hash. The
  // top one labels the account, the other masked values (without repeats or
  // the label's own) are its aliases.
  void settle() {
    if (settled) return;
    settled = true;
    index.clear();
    std::stable_sort(entries.begin(), entries.end(), [](const EmailEntry& a, const EmailEntry& b) {
      if (a.count != b.count) return a.count > b.count;
      if (a.full != b.full) return !a.full || (b.full && *a.full < *b.full);
      return a.hash < b.hash;
    });
    label = entries.front().masked;
    auto list = std::make_shared<std::vector<std::string>>();
    std::unordered_set<std::string_view> seen;
    for (std::size_t i = 1; i < entries.size(); ++i) {
      const auto& m = entries[i].masked;
      if (!m || m == label || !seen.insert(*m).second) continue;
      list->push_back(*m);
    }
    aliases = std::move(list);
  }
};

void reconcile_emails(std::vector<InstalledApp>& apps) {
  std::unordered_map<std::string_view, EmailTable> by_dsid;
  for (const auto& app : apps) {
    if (!app.account_dsid) continue;
    auto& table = by_dsid[*app.account_dsid];
    if (app.account_email_hash) table.add(app);
  }
  for (auto& app : apps) {
    if (!app.account_dsid) continue;
    auto& table = by_dsid.find(*app.account_dsid)->second;
    if (table.entries.empty()) continue;
    if (table.entries.size() == 1) {
      const auto& e = table.entries.front();
      app.account_email_hash = e.hash;
      app.account_email_masked = e.masked;
      app.account_email_full = e.full;
      continue;
    }
    table.settle();
    app.account_email_hash.reset();
    app.account_email_full.reset();
    app.account_email_ambiguous = true;
    app.account_email_label_masked = table.label;
    app.account_email_aliases_masked = table.aliases;
  }
}

bool has_own_account(const InstalledApp& app) { return app.account_dsid || app.account_email_hash; }
bool placeholder_or_demoted(const InstalledApp& app) { return app.is_placeholder || app.is_demoted; }

std::optional<BoundAccount> main_account(const std::vector<InstalledApp>& apps) {
  // Placeholders were bought before the phone was set up anew: when any of
  // them names its account, they alone decide.
  const bool only_placeholders = std::any_of(apps.begin(), apps.end(), [](const InstalledApp& a) {
    return placeholder_or_demoted(a) && has_own_account(a);
  });
  struct Tally {
    std::size_t count = 0;
    BoundAccount account;
  };
  std::unordered_map<std::string, Tally> tally;
  for (const auto& app : apps) {
    if (!has_own_account(app) || (only_placeholders && !placeholder_or_demoted(app))) continue;
    const std::string key = app.account_dsid ? "dsid:" + *app.account_dsid : "email:" + *app.account_email_hash;
    auto [it, fresh] = tally.try_emplace(key);
    if (fresh) it->second.account = BoundAccount{app.account_dsid, app.account_email_hash, std::nullopt};
    ++it->second.count;
    if (!it->second.account.email_hash) it->second.account.email_hash = app.account_email_hash;
  }
  // The account most records name; a tie for the first place names none.
  const Tally* best = nullptr;
  bool tie = false;
  for (const auto& [key, t] : tally) {
    if (!best || t.count > best->count) {
      best = &t;
      tie = false;
    } else if (t.count == best->count) {
      tie = true;
    }
  }
  if (!best || tie) return std::nullopt;
  return best->account;
}

}  // namespace

bool attribute_apps_to_accounts(std::vector<InstalledApp>& apps, const TokenSource& tokens) {
  reconcile_emails(apps);
  const auto main = main_account(apps);

  Table table;
  table.reserve(apps.size());
  for (auto& app : apps) {
    AccountBinding binding{app.bundle_id, app.app_store_id, std::nullopt, false};
    if (has_own_account(app)) {
      binding.account = BoundAccount{app.account_dsid, app.account_email_hash, std::nullopt};
      binding.exact = true;
    } else if (placeholder_or_demoted(app) ||
               (!app.app_store_id && app.signer_identity && *app.signer_identity != kAppleSigner)) {
      // Not from the App Store (developer or enterprise signing), or a
      // placeholder that names no account: no account is guessed.
    } else {
      binding.account = main;
    }
    auto token = tokens();
    if (!token || table.count(*token)) return false;
    app.account_binding = *token;
    table.emplace(std::move(*token), std::move(binding));
  }

  auto& s = snapshot();
  std::lock_guard lock(s.mu);
  s.tables.push_back(std::move(table));
  while (s.tables.size() > kSnapshotTables) s.tables.pop_front();
  return true;
}

bool attribute_apps_to_accounts(std::vector<InstalledApp>& apps) {
  return attribute_apps_to_accounts(apps, [] { return platform::uuid_v4(); });
}

app::CmdResult<AccountBinding> check_account_snapshot(std::string_view token, const std::optional<AppRef>& app) {
  std::optional<AccountBinding> found;
  {
    auto& s = snapshot();
    std::lock_guard lock(s.mu);
    const std::string key(token);
    for (auto it = s.tables.rbegin(); it != s.tables.rend() && !found; ++it) {
      auto hit = it->find(key);
      if (hit != it->end()) found = hit->second;
    }
  }
  if (!found) return app::fail("account_snapshot", "Обновите список приложений: сведения об аккаунтах устарели.");
  if (app && (app->bundle_id != found->bundle_id || (found->app_store_id && app->app_store_id != *found->app_store_id)))
    return app::fail("account_snapshot", "Сведения об аккаунте относятся к другому приложению. Обновите список.");
  return std::move(*found);
}

app::CmdResult<std::optional<BoundAccount>> check_account_snapshot_for_download(std::string_view token,
                                                                               const std::optional<AppRef>& app) {
  auto binding = check_account_snapshot(token, app);
  if (!binding) return util::Err{std::move(binding).error()};
  if (!binding->account || !binding->exact) return std::optional<BoundAccount>();
  return std::optional<BoundAccount>(*binding->account);
}

}  // namespace tamrisk::devices
