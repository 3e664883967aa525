#include "devices/app_list.hpp"

#include <algorithm>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "devices/account_snapshot.hpp"
#include "devices/masking.hpp"
#include "devices/tool_runner.hpp"
#include "devices/udid.hpp"
#include "platform/plist.hpp"
#include "platform/process.hpp"
#include "util/email.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tamrisk::devices {
namespace {

constexpr std::size_t kTextLimit = 200;
constexpr std::size_t kMaxShortVersion = 64;

app::CommandError not_a_list() { return {"invalid_response", "Не удалось разобрать список приложений."}; }
app::CommandError unexpected_format() { return {"invalid_response", "Неожиданный формат списка приложений."}; }

std::optional<std::string> cleaned(plist_t dict, const char* key) {
  auto s = platform::plist_string_view(platform::plist_dict_value(dict, key));
  if (!s) return std::nullopt;
  return util::take_printable(*s, kTextLimit);
}

// Store metadata: a dictionary as it is, or the dictionary a data value holds.
struct Metadata {
  platform::PlistPtr owned;
  plist_t dict = nullptr;

  static Metadata of(plist_t value) {
    Metadata m;
    if (platform::plist_is_dict(value)) {
      m.dict = value;
    } else if (auto bytes = platform::plist_data(value)) {
      m.owned = platform::plist_parse(*bytes);
      if (platform::plist_is_dict(m.owned.get())) m.dict = m.owned.get();
    }
    return m;
  }
};

std::optional<std::string> short_version_of(plist_t dict) {
  auto s = platform::plist_string_view(platform::plist_dict_value(dict, "bundleShortVersionString"));
  if (!s) return std::nullopt;
  const std::string printable = util::take_printable(*s, kTextLimit);
  const std::string_view trimmed = util::trim_white_space(printable);
  std::size_t chars = 0;
  util::for_each_code_point(trimmed, [&](char32_t) { return ++chars <= kMaxShortVersion; });
  if (trimmed.empty() || chars > kMaxShortVersion) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> item_id(plist_t value) {
  std::string text;
  if (auto i = platform::plist_integer(value)) {
    if (i->negative) return std::nullopt;
    text = std::to_string(i->bits);
  } else if (auto s = platform::plist_string(value)) {
    text = *s;
  } else {
    return std::nullopt;
  }
  if (text.empty() || text.size() > 20 || text == "0") return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  return text;  // leading zeros stay
}

std::optional<std::string> store_country(plist_t md) {
  if (auto code = platform::plist_string_view(platform::plist_dict_value(md, "storefrontCountryCode"))) {
    std::string c(util::trim_white_space(*code));
    for (auto& ch : c)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (c.size() == 2 && c[0] >= 'a' && c[0] <= 'z' && c[1] >= 'a' && c[1] <= 'z') return c;
  }
  auto storefront = util::plist_decimal_id(platform::plist_dict_value(md, "s"));
  if (!storefront) return std::nullopt;
  static const std::pair<const char*, const char*> kStorefronts[] = {
      {"143469", "ru"}, {"143441", "us"}, {"143517", "kz"}, {"143565", "by"},
      {"143492", "ua"}, {"143444", "gb"}, {"143443", "de"}};
  for (const auto& [id, country] : kStorefronts)
    if (*storefront == id) return std::string(country);
  return std::string("other");
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// What one address text gives; a phone names the same few addresses in
// hundreds of records, so each is worked out once per listing.
struct EmailFields {
  std::optional<std::string> hash;  // nothing: not a usable address
  std::optional<std::string> full;
  std::optional<std::string> masked;
};
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using EmailCache = std::unordered_map<std::string, EmailFields, TextHash, std::equal_to<>>;

const EmailFields& email_fields(EmailCache& cache, std::string_view text) {
  auto it = cache.find(text);
  if (it == cache.end()) {
    it = cache.emplace(std::string(text), EmailFields{}).first;
    it->second.hash = util::email_hash(text);
    if (it->second.hash) {
      it->second.full = util::normalize_email_text(text);
      it->second.masked = mask_email(text);
    }
  }
  return it->second;
}

InstalledApp build_record(plist_t entry, std::string bundle_id, EmailCache& emails) {
  InstalledApp app;
  app.bundle_id = std::move(bundle_id);
  const std::string display = cleaned(entry, "CFBundleDisplayName").value_or("");
  const std::string bundle_name = cleaned(entry, "CFBundleName").value_or("");

  const Metadata meta = Metadata::of(platform::plist_dict_value(entry, "iTunesMetadata"));
  const plist_t md = meta.dict;
  plist_t account_info =
      platform::plist_dict_value(platform::plist_dict_value(md, "com.apple.iTunesStore.downloadInfo"), "accountInfo");
  if (!platform::plist_is_dict(account_info)) account_info = nullptr;

  const auto md_dsid = util::plist_decimal_id(platform::plist_dict_value(md, "DSPersonID"));
  const auto info_dsid = util::plist_decimal_id(platform::plist_dict_value(account_info, "DSPersonID"));
  app.account_dsid = md_dsid ? md_dsid : info_dsid;

  // The account information names another Apple ID when its DSPersonID
  // disagrees with the metadata's; its address is not taken then.
  const bool info_agrees = !(md_dsid && info_dsid && *md_dsid != *info_dsid);
  std::vector<std::pair<plist_t, const char*>> candidates{{md, "apple-id"}, {md, "AppleID"}};
  if (info_agrees) {
    candidates.emplace_back(account_info, "apple-id");
    candidates.emplace_back(account_info, "AppleID");
  }
  for (const auto& [dict, key] : candidates) {
    auto s = platform::plist_string_view(platform::plist_dict_value(dict, key));
    if (!s) continue;
    const auto& fields = email_fields(emails, *s);
    if (!fields.hash) continue;
    app.account_email_full = fields.full;
    app.account_email_masked = fields.masked;
    app.account_email_hash = fields.hash;
    break;
  }

  const auto store_version = md ? short_version_of(md) : std::nullopt;
  const std::string own_version = cleaned(entry, "CFBundleShortVersionString").value_or("");
  app.version = !own_version.empty() ? own_version : store_version.value_or("");
  if (store_version && *store_version == app.version)
    app.external_version_id = util::plist_decimal_id(platform::plist_dict_value(md, "softwareVersionExternalIdentifier"));
  if (md) app.store_country = store_country(md);

  auto signer = cleaned(entry, "SignerIdentity");
  if (signer && !signer->empty()) app.signer_identity = std::move(signer);

  app.name = !display.empty() ? display : !bundle_name.empty() ? bundle_name : app.bundle_id;
  app.app_store_id = item_id(platform::plist_dict_value(md, "itemId"));

  const auto type = platform::plist_string_view(platform::plist_dict_value(entry, "ApplicationType"));
  app.is_placeholder = platform::plist_bool(platform::plist_dict_value(entry, "IsPlaceholder")).value_or(false) ||
                       (type && ascii_iequals(*type, "placeholder"));
  app.is_demoted = platform::plist_bool(platform::plist_dict_value(entry, "IsDemotedApp")).value_or(false);
  return app;
}


}  // namespace

const std::vector<std::string>& InstalledApp::aliases_masked() const {
  static const std::vector<std::string> kNone;
  return account_email_aliases_masked ? *account_email_aliases_masked : kNone;
}

Json InstalledApp::serialize() const {
  Json v = Json::object();
  v["bundleId"] = bundle_id;
  v["name"] = name;
  v["version"] = version;
  v["appStoreId"] = json_or_null(app_store_id);
  v["externalVersionId"] = json_or_null(external_version_id);
  v["storeCountry"] = json_or_null(store_country);
  v["isPlaceholder"] = is_placeholder;
  v["isDemoted"] = is_demoted;
  v["accountDsid"] = json_or_null(account_dsid);
  v["accountEmailMasked"] = json_or_null(account_email_masked);
  v["accountEmailFull"] = json_or_null(account_email_full);
  v["accountEmailHash"] = json_or_null(account_email_hash);
  v["accountEmailAmbiguous"] = account_email_ambiguous;
  v["accountEmailLabelMasked"] = json_or_null(account_email_label_masked);
  v["accountEmailAliasesMasked"] = aliases_masked();
  v["signerIdentity"] = json_or_null(signer_identity);
  v["accountBinding"] = json_or_null(account_binding);
  return v;
}

std::optional<std::string> short_version(plist_t metadata) {
  const Metadata meta = Metadata::of(metadata);
  if (!meta.dict) return std::nullopt;
  return short_version_of(meta.dict);
}

app::CmdResult<std::vector<InstalledApp>> parse_app_list(std::string_view bytes) {
  auto root = platform::plist_parse(bytes);
  if (!root) return util::Err{not_a_list()};

  // The entries, each with the identifier to use when it names none itself.
  std::vector<std::pair<plist_t, std::optional<std::string>>> entries;
  const plist_t top = root.get();
  if (platform::plist_is_array(top)) {
    const auto n = plist_array_get_size(top);
    entries.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) entries.emplace_back(plist_array_get_item(top, i), std::nullopt);
  } else if (platform::plist_is_dict(top) && platform::plist_dict_value(top, "CFBundleIdentifier")) {
    entries.emplace_back(top, std::nullopt);
  } else if (platform::plist_is_dict(top)) {
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(top, &it);
    for (;;) {
      char* key = nullptr;
      plist_t value = nullptr;
      plist_dict_next_item(top, it, &key, &value);
      if (!key) break;
      std::string k(key);
      std::free(key);
      if (!platform::plist_is_dict(value)) {
        std::free(it);
        return util::Err{unexpected_format()};
      }
      entries.emplace_back(value, std::move(k));
    }
    std::free(it);
  } else {
    return util::Err{unexpected_format()};
  }

  std::vector<InstalledApp> apps;
  apps.reserve(entries.size());
  std::unordered_set<std::string> seen;
  EmailCache emails;
  for (auto& [entry, key] : entries) {
    if (!platform::plist_is_dict(entry)) continue;
    std::optional<std::string> id;
    if (plist_t node = platform::plist_dict_value(entry, "CFBundleIdentifier")) {
      if (auto s = platform::plist_string_view(node)) id = util::take_printable(*s, kTextLimit);
    } else if (key) {
      id = util::take_printable(*key, kTextLimit);
    }
    if (!id || id->empty() || !seen.insert(*id).second) continue;
    apps.push_back(build_record(entry, std::move(*id), emails));
  }

  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(apps.size());
  for (std::size_t i = 0; i < apps.size(); ++i) keys.emplace_back(util::unicode_lower(apps[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<InstalledApp> sorted;
  sorted.reserve(apps.size());
  for (const auto& k : keys) sorted.push_back(std::move(apps[k.second]));
  return sorted;
}

app::CmdResult<std::vector<InstalledApp>> list_apps(std::string_view udid) {
  if (!is_valid_udid(udid)) return util::Err{invalid_device_error()};
  const auto exe = platform::current_executable();
  if (!exe) return app::fail("scan_unavailable", "Не удалось запустить чтение приложений.");
  return list_apps(udid, *exe);
}

app::CmdResult<std::vector<InstalledApp>> list_apps(std::string_view udid, const std::filesystem::path& program) {
  if (!is_valid_udid(udid)) return util::Err{invalid_device_error()};
  auto out = run_device_tool(program, {"--read-apps", std::string(udid)});
  if (!out)
    return app::fail("scan_unavailable",
                     "Не удалось прочитать приложения и заглушки. Разблокируйте iPhone, проверьте доверие и обновите "
                     "устройства.");
  auto apps = parse_app_list(*out);
  if (!apps) return apps;
  // Without an unguessable token per record one application could be handed
  // another's account; such a listing is refused rather than weakened.
  if (!attribute_apps_to_accounts(*apps)) return app::fail("scan_unavailable", "Не удалось запустить чтение приложений.");
  return apps;
}

}  // namespace tamrisk::devices
