/*
 * Turns the JSON text of a store into checked records and answers lookups on them. parse_store
 * bounds the size and nesting before it parses, then read_store walks the tree through
 * read_account and read_app. The small typed readers below them throw Bad with the place and key
 * at fault, and parse_store turns that into the error text, so the first fault found ends the
 * reading and no partial store is returned. Later lookups compare e-mails ignoring ASCII case and
 * ids ignoring leading zeros.
 */
#include "store.hpp"

#include <algorithm>
#include <stdexcept>

namespace tamrisk::appstore {
namespace {

using Json = nlohmann::json;

// Carries a message about the store's content up to parse_store, which catches this type alone.
struct Bad : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool ascii_digits(std::string_view s, std::size_t max) {
  return !s.empty() && s.size() <= max && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool bundle_id_chars(std::string_view s) {
  return !s.empty() && s.size() <= 255 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // The sizes must be compared first: std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// A key set to null counts as absent, so "code": null means the same as no "code". The pointer
// leads into obj and lives only as long as it does.
const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string text(const Json& obj, const char* key, const std::string& where, bool required = true) {
  const Json* v = member(obj, key);
  if (v == nullptr) {
    if (required) throw Bad(where + ": \"" + key + "\" is missing");
    return {};
  }
  if (!v->is_string()) throw Bad(where + ": \"" + key + "\" must be a string");
  const auto& s = v->get_ref<const std::string&>();
  if (s.size() > kMaxText) throw Bad(where + ": \"" + key + "\" is too long");
  return s;
}

// Keeps an absent key (nullopt) apart from a present but empty text, which text alone would not.
std::optional<std::string> optional_text(const Json& obj, const char* key, const std::string& where) {
  if (member(obj, key) == nullptr) return std::nullopt;
  return text(obj, key, where);
}

std::uint64_t number(const Json& obj, const char* key, const std::string& where, std::uint64_t fallback,
                     std::uint64_t max) {
  const Json* v = member(obj, key);
  if (v == nullptr) return fallback;
  // The parser marks only integers written without a minus sign as unsigned, so -1 and 5.0 are
  // both refused.
  if (!v->is_number_unsigned()) throw Bad(where + ": \"" + key + "\" must be a non-negative integer");
  const auto n = v->get<std::uint64_t>();
  if (n > max) throw Bad(where + ": \"" + key + "\" is too large");
  return n;
}

bool flag(const Json& obj, const char* key, const std::string& where) {
  const Json* v = member(obj, key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) throw Bad(where + ": \"" + key + "\" must be true or false");
  return v->get<bool>();
}

std::string one_of(const Json& obj, const char* key, const std::string& where,
                   std::initializer_list<std::string_view> allowed) {
  std::string v = text(obj, key, where, false);
  if (v.empty()) return v;
  if (std::find(allowed.begin(), allowed.end(), v) == allowed.end())
    throw Bad(where + ": \"" + key + "\" has an unknown value");
  return v;
}

const Json& array(const Json& obj, const char* key, const std::string& where, std::size_t max) {
  // Static because the function returns a reference, which must stay valid after the call when the
  // key is absent.
  static const Json kEmpty = Json::array();
  const Json* v = member(obj, key);
  if (v == nullptr) return kEmpty;
  if (!v->is_array()) throw Bad(where + ": \"" + key + "\" must be an array");
  if (v->size() > max) throw Bad(where + ": \"" + key + "\" has too many entries");
  return *v;
}

void need_object(const Json& v, const std::string& where) {
  if (!v.is_object()) throw Bad(where + " must be an object");
}

Account read_account(const Json& v, const std::string& where) {
  need_object(v, where);
  Account a;
  a.email = text(v, "email", where);
  if (a.email.empty()) throw Bad(where + ": \"email\" is empty");
  a.password = text(v, "password", where);
  a.code = optional_text(v, "code", where);
  if (const Json* d = member(v, "dsid")) {
    if (d->is_string()) {
      if (d->get_ref<const std::string&>().size() > kMaxText) throw Bad(where + ": \"dsid\" is too long");
    } else if (!d->is_number_unsigned()) {
      throw Bad(where + ": \"dsid\" must be a string or a non-negative integer");
    }
    // Kept as JSON rather than text, so that "007" stays a string and 7 a number; without the key
    // it stays null.
    a.dsid = *d;
  }
  a.storefront = optional_text(v, "storefront", where);
  a.name = text(v, "name", where, false);
  a.login_failure = one_of(v, "loginFailure", where, {"rate_limit", "locked", "no_answer"});
  return a;
}

App read_app(const Json& v, const std::string& where) {
  need_object(v, where);
  App app;
  app.id = text(v, "id", where);
  if (!ascii_digits(app.id, 20)) throw Bad(where + ": \"id\" must be 1 to 20 digits");
  app.bundle_id = text(v, "bundleId", where);
  if (!bundle_id_chars(app.bundle_id)) throw Bad(where + ": \"bundleId\" is not a bundle identifier");
  app.name = text(v, "name", where, false);
  // Runs after the bundle id has been checked, so the name is never empty from here on.
  if (app.name.empty()) app.name = app.bundle_id;
  const Json& versions = array(v, "versions", where, kMaxVersions);
  for (std::size_t i = 0; i < versions.size(); ++i) {
    const std::string w = where + " version " + std::to_string(i + 1);
    need_object(versions[i], w);
    // Braced initialisers are evaluated left to right, so a missing "externalId" is reported
    // before a missing "version".
    Version ver{text(versions[i], "externalId", w), text(versions[i], "version", w)};
    if (!ascii_digits(ver.external_id, 20)) throw Bad(w + ": \"externalId\" must be 1 to 20 digits");
    app.versions.push_back(std::move(ver));
  }
  // With at least one version guaranteed, the last entry can be taken as the current one.
  if (app.versions.empty()) throw Bad(where + ": \"versions\" is empty");
  // array gives an empty list for an absent key, but here the two differ: no "licensed" licenses
  // every account, while [] licenses none. Hence the check first and the emplace before any entry
  // is read.
  if (member(v, "licensed") != nullptr) {
    const Json& lic = array(v, "licensed", where, kMaxAccounts);
    app.licensed.emplace();
    for (const auto& e : lic) {
      if (!e.is_string() || e.get_ref<const std::string&>().size() > kMaxText)
        throw Bad(where + ": \"licensed\" must list e-mail texts");
      app.licensed->push_back(e.get<std::string>());
    }
  }
  app.failure = one_of(v, "failure", where, {"rate_limit", "network", "unavailable", "delisted", "not_available"});
  // The fallback is the field's own default, 65536, so the default is set in one place, the
  // struct.
  app.fill_bytes = number(v, "fillBytes", where, app.fill_bytes, kMaxPackageFill);
  app.delay_ms = number(v, "delayMs", where, 0, kMaxDelayMs);
  return app;
}

Store read_store(const Json& root) {
  need_object(root, "the store");
  Store s;
  const Json& accounts = array(root, "accounts", "the store", kMaxAccounts);
  for (std::size_t i = 0; i < accounts.size(); ++i)
    s.accounts.push_back(read_account(accounts[i], "account " + std::to_string(i + 1)));
  const Json& apps = array(root, "apps", "the store", kMaxApps);
  for (std::size_t i = 0; i < apps.size(); ++i) s.apps.push_back(read_app(apps[i], "app " + std::to_string(i + 1)));
  s.auth_info = one_of(root, "authInfo", "the store", {"silent", "flood", "hang", "keychain"});
  s.revoke_fails = flag(root, "revokeFails", "the store");
  if (const Json* p = member(root, "prepare")) {
    need_object(*p, "\"prepare\"");
    s.prepare_failures = number(*p, "failures", "\"prepare\"", 0, kMaxPrepareFailures);
    // An empty "error" is treated like an absent one and leaves the default "network" in place.
    if (auto e = optional_text(*p, "error", "\"prepare\""); e && !e->empty()) s.prepare_error = *e;
    s.prepare_total = number(*p, "total", "\"prepare\"", s.prepare_total, kMaxPackageFill);
  }
  return s;
}

}  // namespace

// Counts brackets in one pass without recursion and without checking the syntax:
// {"a":[1,{"b":"]"}]} gives 3, the bracket inside the string being skipped.
std::size_t json_nesting(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      // A backslash covers exactly one character: in "\\" the second is the escaped one, so the
      // quote after it closes the string.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Reached only with depth above 0, so a stray closing bracket cannot wrap the unsigned
      // counter.
      --depth;
    }
  }
  return deepest;
}

StoreResult parse_store(std::string_view bytes) {
  if (bytes.size() > kMaxStoreBytes) return {std::nullopt, "the store file is too large"};
  // Checked before parsing, so that deeply nested input is turned away before a tree is built from
  // it.
  if (json_nesting(bytes) > kMaxNesting) return {std::nullopt, "the store file is nested too deeply"};
  // With exceptions off, bad syntax gives a discarded value instead of a throw.
  Json root = Json::parse(bytes, nullptr, false);
  if (root.is_discarded()) return {std::nullopt, "the store file is not JSON"};
  try {
    return {read_store(root), {}};
  } catch (const Bad& e) {
    return {std::nullopt, e.what()};
  }
}

// The pointer leads into accounts and ends with the store or a change to that vector. Among
// duplicates the first in file order wins.
const Account* Store::find_account(std::string_view email) const {
  for (const auto& a : accounts)
    if (equal_ignoring_case(a.email, email)) return &a;
  return nullptr;
}

const App* Store::find_app(std::string_view id) const {
  // The App Store compares ids as numbers: leading zeros do not matter.
  auto strip = [](std::string_view s) {
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    // One character is kept, so "000" becomes "0" and not an empty text; "00123" matches "123".
    return s;
  };
  for (const auto& a : apps)
    if (strip(a.id) == strip(id)) return &a;
  return nullptr;
}

bool has_licence(const App& app, std::string_view email) {
  // No list at all licenses everyone; an empty list falls through to any_of, which gives false.
  if (!app.licensed) return true;
  return std::any_of(app.licensed->begin(), app.licensed->end(),
                     [&](const std::string& e) { return equal_ignoring_case(e, email); });
}

}  // namespace tamrisk::appstore
