#include "devices/account_snapshot.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/uuid.hpp"

namespace tamrisk::devices {
namespace {

// What one listing published: a row per record, the accounts the rows name
// (each once), and an index of the rows by token.
class Table {
 public:
  struct Row {
    std::string token;
    std::string bundle_id;
    std::optional<std::string> app_store_id;
    std::int32_t account = -1;  // into accounts, -1 for none
    bool exact = false;
  };

  explicit Table(std::size_t rows) {
    rows_.reserve(rows);
    std::size_t capacity = 16;
    while (capacity < rows + rows / 2) capacity <<= 1;
    slots_.assign(capacity, 0);
  }

  std::int32_t add_account(BoundAccount account) {
    accounts_.push_back(std::move(account));
    return static_cast<std::int32_t>(accounts_.size() - 1);
  }

  // False when the token is in the table already.
  bool add(Row row) {
    std::uint32_t& slot = slots_[slot_of(row.token)];
    if (slot != 0) return false;
    rows_.push_back(std::move(row));
    slot = static_cast<std::uint32_t>(rows_.size());
    return true;
  }

  std::optional<AccountBinding> find(std::string_view token) const {
    const std::uint32_t slot = slots_[slot_of(token)];
    if (slot == 0) return std::nullopt;
    const Row& r = rows_[slot - 1];
    std::optional<BoundAccount> account;
    if (r.account >= 0) account = accounts_[static_cast<std::size_t>(r.account)];
    return AccountBinding{r.bundle_id, r.app_store_id, std::move(account), r.exact};
  }

 private:
  // The slot of `token`: its row's, or the free one where it would go.
  std::size_t slot_of(std::string_view token) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = std::hash<std::string_view>{}(token) & mask;; i = (i + 1) & mask)
      if (slots_[i] == 0 || rows_[slots_[i] - 1].token == token) return i;
  }

  std::vector<BoundAccount> accounts_;
  std::vector<Row> rows_;
  std::vector<std::uint32_t> slots_;  // 1 + row, 0 when free
};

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

// The account a record names: keyed by its DSPersonID, else by its e-mail
// hash (a DSPersonID is all digits, a hash 64 hexadecimal digits: the two
// never meet).
std::string_view account_key(const InstalledApp& app) {
  return app.account_dsid ? std::string_view(*app.account_dsid) : std::string_view(*app.account_email_hash);
}

// The accounts a listing names, each with its tally and the index it gets
// in the published table.
struct Accounts {
  struct Entry {
    BoundAccount account;
    std::size_t count = 0;
    std::int32_t published = -1;
  };
  std::vector<Entry> entries;
  std::unordered_map<std::string_view, std::size_t> by_key;

  Entry& of(const InstalledApp& app) {
    auto [it, fresh] = by_key.try_emplace(account_key(app), entries.size());
    if (fresh) entries.push_back({BoundAccount{app.account_dsid, app.account_email_hash, std::nullopt}});
    return entries[it->second];
  }
};

// The account most records name (only placeholders and demoted records
// count when any of them names its account); a tie for the first place names
// none.
Accounts::Entry* main_account(const std::vector<InstalledApp>& apps, Accounts& accounts) {
  // Placeholders were bought before the phone was set up anew: when any of
  // them names its account, they alone decide.
  const bool only_placeholders = std::any_of(apps.begin(), apps.end(), [](const InstalledApp& a) {
    return placeholder_or_demoted(a) && has_own_account(a);
  });
  for (const auto& app : apps) {
    if (!has_own_account(app) || (only_placeholders && !placeholder_or_demoted(app))) continue;
    auto& entry = accounts.of(app);
    ++entry.count;
    if (!entry.account.email_hash) entry.account.email_hash = app.account_email_hash;
  }
  Accounts::Entry* best = nullptr;
  bool tie = false;
  for (auto& e : accounts.entries) {
    if (e.count == 0) continue;
    if (!best || e.count > best->count) {
      best = &e;
      tie = false;
    } else if (e.count == best->count) {
      tie = true;
    }
  }
  return tie ? nullptr : best;
}

}  // namespace

bool attribute_apps_to_accounts(std::vector<InstalledApp>& apps, const TokenSource& tokens) {
  reconcile_emails(apps);
  Accounts accounts;
  const Accounts::Entry* main = main_account(apps, accounts);
  // An index, as the records' own accounts below may add entries.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const std::size_t main_index = main ? static_cast<std::size_t>(main - accounts.entries.data()) : kNone;

  // Every record of one account names it alike once the e-mails are
  // reconciled, so each account is published once and the rows refer to it.
  Table table(apps.size());
  auto published = [&](Accounts::Entry& entry) {
    if (entry.published < 0) entry.published = table.add_account(entry.account);
    return entry.published;
  };
  for (auto& app : apps) {
    Table::Row row{{}, app.bundle_id, app.app_store_id, -1, false};
    if (has_own_account(app)) {
      row.account = published(accounts.of(app));
      row.exact = true;
    } else if (placeholder_or_demoted(app) ||
               (!app.app_store_id && app.signer_identity && *app.signer_identity != kAppleSigner)) {
      // Not from the App Store (developer or enterprise signing), or a
      // placeholder that names no account: no account is guessed.
    } else if (main_index != kNone) {
      row.account = published(accounts.entries[main_index]);
    }
    auto token = tokens();
    if (!token) return false;
    row.token = *token;
    if (!table.add(std::move(row))) return false;
    app.account_binding = std::move(*token);
  }

  auto& s = snapshot();
  std::optional<Table> gone;  // freed after the lock is released
  std::lock_guard lock(s.mu);
  s.tables.push_back(std::move(table));
  if (s.tables.size() > kSnapshotTables) {
    gone.emplace(std::move(s.tables.front()));
    s.tables.pop_front();
  }
  return true;
}

bool attribute_apps_to_accounts(std::vector<InstalledApp>& apps) {
  // The tokens of a listing from a few reads of the random source, not one each.
  platform::UuidSource uuids;
  return attribute_apps_to_accounts(apps, [&] { return uuids.next(); });
}

app::CmdResult<AccountBinding> check_account_snapshot(std::string_view token, const std::optional<AppRef>& app) {
  std::optional<AccountBinding> found;
  {
    auto& s = snapshot();
    std::lock_guard lock(s.mu);
    for (auto it = s.tables.rbegin(); it != s.tables.rend() && !found; ++it) found = it->find(token);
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
