#include "devices/app_list.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <unordered_map>

#include "core/email.hpp"
#include "devices/account_snapshot.hpp"
#include "devices/masking.hpp"
#include "devices/tool_runner.hpp"
#include "devices/udid.hpp"
#include "platform/bplist.hpp"
#include "platform/plist.hpp"
#include "platform/process.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tamrisk::devices {
namespace {

constexpr std::size_t kTextLimit = 200;
constexpr std::size_t kMaxShortVersion = 64;

app::CommandError not_a_list() { return {"invalid_response", "Не удалось разобрать список приложений."}; }
app::CommandError unexpected_format() { return {"invalid_response", "Неожиданный формат списка приложений."}; }


// A value of the store metadata as the record reads it: a string or an
// integer (a string with a NUL character reads as nothing, as the property
// list readers have it).
struct Scalar {
  std::optional<std::string_view> text;
  std::optional<platform::PlistInteger> number;
};

Scalar scalar_of(plist_t node) {
  Scalar s;
  s.text = platform::plist_string_view(node);
  if (!s.text) s.number = platform::plist_integer(node);
  return s;
}

// The canonical decimal of an integer or a string, as platform::plist_decimal_id.
std::optional<std::string> decimal_of(const Scalar& s) {
  if (s.number) return s.number->negative ? std::nullopt : util::decimal_id(std::to_string(s.number->bits));
  if (s.text) return util::decimal_id(*s.text);
  return std::nullopt;
}

// What a record takes from the store metadata and its account information.
struct StoreFields {
  bool present = false;  // the metadata is a dictionary
  Scalar item_id, dsid, apple_id, apple_id_other, short_version, external_id, country_code, storefront;
  bool account_info = false;  // com.apple.iTunesStore.downloadInfo -> accountInfo is a dictionary
  Scalar info_dsid, info_apple_id, info_apple_id_other;
  // Texts converted from UTF-16 live here, one slot per field that may need it.
  std::array<std::string, 11> utf8;
  // Metadata that libplist decoded from a data value: the texts above point
  // into it, so it lives as long as they do.
  platform::PlistPtr decoded;
};

constexpr const char* kDownloadInfo = "com.apple.iTunesStore.downloadInfo";

void read_fields(plist_t md, StoreFields& f) {
  f.present = true;
  f.item_id = scalar_of(platform::plist_dict_value(md, "itemId"));
  f.dsid = scalar_of(platform::plist_dict_value(md, "DSPersonID"));
  f.apple_id = scalar_of(platform::plist_dict_value(md, "apple-id"));
  f.apple_id_other = scalar_of(platform::plist_dict_value(md, "AppleID"));
  f.short_version = scalar_of(platform::plist_dict_value(md, "bundleShortVersionString"));
  f.external_id = scalar_of(platform::plist_dict_value(md, "softwareVersionExternalIdentifier"));
  f.country_code = scalar_of(platform::plist_dict_value(md, "storefrontCountryCode"));
  f.storefront = scalar_of(platform::plist_dict_value(md, "s"));
  const plist_t info = platform::plist_dict_value(platform::plist_dict_value(md, kDownloadInfo), "accountInfo");
  if (!platform::plist_is_dict(info)) return;
  f.account_info = true;
  f.info_dsid = scalar_of(platform::plist_dict_value(info, "DSPersonID"));
  f.info_apple_id = scalar_of(platform::plist_dict_value(info, "apple-id"));
  f.info_apple_id_other = scalar_of(platform::plist_dict_value(info, "AppleID"));
}

// The same from a binary list read in place, each dictionary in one pass
// (the first member of a key counts, as with the dictionary lookups above).
void read_fields(const platform::BinaryPlist& list, std::uint64_t md, StoreFields& f) {
  std::size_t slot = 0;
  auto take = [&](Scalar& into, bool& seen, std::uint64_t object) {
    if (seen) return;
    seen = true;
    into.text = list.string(object, f.utf8[slot++]);
    if (!into.text) into.number = list.integer(object);
  };
  std::array<bool, 11> seen{};
  std::optional<std::uint64_t> download;
  f.present = true;
  list.for_each_member(md, [&](std::string_view key, std::uint64_t value) {
    if (key == "itemId") take(f.item_id, seen[0], value);
    else if (key == "DSPersonID") take(f.dsid, seen[1], value);
    else if (key == "apple-id") take(f.apple_id, seen[2], value);
    else if (key == "AppleID") take(f.apple_id_other, seen[3], value);
    else if (key == "bundleShortVersionString") take(f.short_version, seen[4], value);
    else if (key == "softwareVersionExternalIdentifier") take(f.external_id, seen[5], value);
    else if (key == "storefrontCountryCode") take(f.country_code, seen[6], value);
    else if (key == "s") take(f.storefront, seen[7], value);
    else if (key == kDownloadInfo && !download) download = value;
  });
  const auto info = download ? list.dict_value(*download, "accountInfo") : std::nullopt;
  if (!info || list.kind(*info) != platform::BinaryPlist::Kind::dict) return;
  f.account_info = true;
  list.for_each_member(*info, [&](std::string_view key, std::uint64_t value) {
    if (key == "DSPersonID") take(f.info_dsid, seen[8], value);
    else if (key == "apple-id") take(f.info_apple_id, seen[9], value);
    else if (key == "AppleID") take(f.info_apple_id_other, seen[10], value);
  });
}

// Store metadata: a dictionary as it is, or the dictionary a data value holds
// (a phone sends a binary list there, read in place; anything else is left to
// libplist). Anything else, or data that does not decode, is no metadata.
void read_store_data(std::string_view bytes, StoreFields& f) {
  if (const auto list = platform::BinaryPlist::read(bytes)) {
    if (list->kind(list->top()) == platform::BinaryPlist::Kind::dict) read_fields(*list, list->top(), f);
    return;
  }
  f.decoded = platform::plist_parse(bytes);
  if (platform::plist_is_dict(f.decoded.get())) read_fields(f.decoded.get(), f);
}

void read_store_fields(plist_t value, StoreFields& f) {
  if (platform::plist_is_dict(value)) return read_fields(value, f);
  if (!value || plist_get_node_type(value) != PLIST_DATA) return;
  std::uint64_t length = 0;
  const char* data = plist_get_data_ptr(value, &length);
  read_store_data(data ? std::string_view(data, static_cast<std::size_t>(length)) : std::string_view(), f);
}

std::optional<std::string> short_version_of(const StoreFields& f) {
  if (!f.short_version.text) return std::nullopt;
  const std::string printable = util::take_printable(*f.short_version.text, kTextLimit);
  const std::string_view trimmed = util::trim_white_space(printable);
  std::size_t chars = 0;
  util::for_each_code_point(trimmed, [&](char32_t) { return ++chars <= kMaxShortVersion; });
  if (trimmed.empty() || chars > kMaxShortVersion) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> item_id(const Scalar& value) {
  std::string text;
  if (value.number) {
    if (value.number->negative) return std::nullopt;
    text = std::to_string(value.number->bits);
  } else if (value.text) {
    text = *value.text;
  } else {
    return std::nullopt;
  }
  if (text.empty() || text.size() > 20 || text == "0") return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  return text;  // leading zeros stay
}

std::optional<std::string> store_country(const StoreFields& f) {
  if (f.country_code.text) {
    std::string c(util::trim_white_space(*f.country_code.text));
    for (auto& ch : c)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (c.size() == 2 && c[0] >= 'a' && c[0] <= 'z' && c[1] >= 'a' && c[1] <= 'z') return c;
  }
  auto storefront = decimal_of(f.storefront);
  if (!storefront) return std::nullopt;
  static const std::pair<const char*, const char*> kStorefronts[] = {
      {"143469", "ru"}, {"143441", "us"}, {"143517", "kz"}, {"143565", "by"},
      {"143492", "ua"}, {"143444", "gb"}, {"143443", "de"}};
  for (const auto& [id, country] : kStorefronts)
    if (*storefront == id) return std::string(country);
  return std::string("other");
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

// Identifiers seen so far: open addressing over views of strings that stay
// put, nothing allocated per identifier.
class IdSet {
 public:
  explicit IdSet(std::size_t n) {
    std::size_t capacity = 16;
    while (capacity < n + n / 2) capacity <<= 1;
    slots_.resize(capacity);
  }
  bool contains(std::string_view id) const { return !slots_[slot_of(id)].empty(); }
  void insert(std::string_view id) { slots_[slot_of(id)] = id; }

 private:
  std::size_t slot_of(std::string_view id) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = std::hash<std::string_view>{}(id) & mask;
    while (!slots_[i].empty() && slots_[i] != id) i = (i + 1) & mask;
    return i;
  }
  std::vector<std::string_view> slots_;  // empty when free: identifiers are never empty
};

// An application entry of a list that libplist parsed.
struct NodeEntry {
  plist_t dict;

  bool has(const char* key) const { return platform::plist_dict_value(dict, key) != nullptr; }
  // A string attribute; nothing when it is missing or no string.
  std::optional<std::string_view> text(const char* key) const {
    return platform::plist_string_view(platform::plist_dict_value(dict, key));
  }
  std::optional<bool> flag(const char* key) const { return platform::plist_bool(platform::plist_dict_value(dict, key)); }
  void store_fields(StoreFields& f) const { read_store_fields(platform::plist_dict_value(dict, "iTunesMetadata"), f); }
};

// An application entry of a binary list read in place. Its attributes are
// found in one pass over its members (the first member of a key counts); a
// UTF-16 text lives in `scratch` until the next one is asked for.
class ViewEntry {
 public:
  ViewEntry(const platform::BinaryPlist& list, std::uint64_t dict) : list_(&list) {
    list.for_each_member(dict, [&](std::string_view key, std::uint64_t value) {
      for (std::size_t i = 0; i < kAttributes.size(); ++i)
        if (!values_[i] && key == kAttributes[i]) values_[i] = value;
    });
  }

  bool has(const char* key) const { return value(key).has_value(); }
  std::optional<std::string_view> text(const char* key) {
    const auto v = value(key);
    return v ? list_->string(*v, scratch_) : std::nullopt;
  }
  std::optional<bool> flag(const char* key) const {
    const auto v = value(key);
    return v ? list_->boolean(*v) : std::nullopt;
  }
  void store_fields(StoreFields& f) const {
    const auto v = value("iTunesMetadata");
    if (!v) return;
    if (list_->kind(*v) == platform::BinaryPlist::Kind::dict) return read_fields(*list_, *v, f);
    if (const auto bytes = list_->data(*v)) read_store_data(*bytes, f);
  }

 private:
  // Every attribute an entry is asked for.
  static constexpr std::array<std::string_view, 9> kAttributes{
      "CFBundleIdentifier", "CFBundleDisplayName", "CFBundleName", "CFBundleShortVersionString", "iTunesMetadata",
      "IsPlaceholder",      "IsDemotedApp",        "ApplicationType", "SignerIdentity"};

  std::optional<std::uint64_t> value(std::string_view key) const {
    for (std::size_t i = 0; i < kAttributes.size(); ++i)
      if (key == kAttributes[i]) return values_[i];
    return std::nullopt;
  }

  const platform::BinaryPlist* list_;
  std::array<std::optional<std::uint64_t>, kAttributes.size()> values_{};
  std::string scratch_;
};

template <class Entry>
std::optional<std::string> cleaned(Entry& entry, const char* key) {
  auto s = entry.text(key);
  if (!s) return std::nullopt;
  return util::take_printable(*s, kTextLimit);
}

// An entry taken into the list: its identifier and name, and the key it is
// sorted by. Records are built from these in their final order.
template <class Entry>
struct Taken {
  Entry entry;
  std::string bundle_id;
  std::string name;
  std::string sort_key;
};

// The entries of one list taken in their order: the first entry of an
// identifier wins, entries without a usable identifier are passed over.
template <class Entry>
class Intake {
 public:
  explicit Intake(std::size_t n) : seen_(n) { taken_.reserve(n); }

  // `key`: the entry's key in a dictionary keyed by bundle identifiers, used
  // when it names no identifier itself.
  void take(Entry entry, std::optional<std::string_view> key) {
    std::optional<std::string> id;
    if (entry.has("CFBundleIdentifier")) {
      if (auto s = entry.text("CFBundleIdentifier")) id = util::take_printable(*s, kTextLimit);
    } else if (key) {
      id = util::take_printable(*key, kTextLimit);
    }
    if (!id || id->empty() || seen_.contains(*id)) return;
    auto& t = taken_.emplace_back(Taken<Entry>{std::move(entry), std::move(*id), {}, {}});
    seen_.insert(t.bundle_id);  // `taken_` never moves: its capacity was reserved
    std::string display = cleaned(t.entry, "CFBundleDisplayName").value_or("");
    std::string bundle_name = display.empty() ? cleaned(t.entry, "CFBundleName").value_or("") : std::string();
    t.name = !display.empty() ? std::move(display) : !bundle_name.empty() ? std::move(bundle_name) : t.bundle_id;
    t.sort_key = util::unicode_lower(t.name);
  }

  // The records, each built once, in place, in its final order.
  std::vector<InstalledApp> records() {
    std::vector<std::uint32_t> order(taken_.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return taken_[a].sort_key < taken_[b].sort_key; });
    std::vector<InstalledApp> apps(taken_.size());
    EmailCache emails;
    for (std::size_t i = 0; i < order.size(); ++i) build_record(apps[i], taken_[order[i]], emails);
    return apps;
  }

 private:
  std::vector<Taken<Entry>> taken_;
  IdSet seen_;
};

// Fills a fresh record in place from its entry.
template <class Entry>
void build_record(InstalledApp& app, Taken<Entry>& taken, EmailCache& emails) {
  Entry& entry = taken.entry;
  app.bundle_id = std::move(taken.bundle_id);
  app.name = std::move(taken.name);

  StoreFields md;
  entry.store_fields(md);

  const auto md_dsid = decimal_of(md.dsid);
  const auto info_dsid = decimal_of(md.info_dsid);
  app.account_dsid = md_dsid ? md_dsid : info_dsid;

  // The account information names another Apple ID when its DSPersonID
  // disagrees with the metadata's; its address is not taken then.
  const bool info_agrees = !(md_dsid && info_dsid && *md_dsid != *info_dsid);
  const Scalar* candidates[] = {&md.apple_id, &md.apple_id_other, info_agrees ? &md.info_apple_id : nullptr,
                                info_agrees ? &md.info_apple_id_other : nullptr};
  for (const Scalar* candidate : candidates) {
    if (!candidate || !candidate->text) continue;
    const auto& fields = email_fields(emails, *candidate->text);
    if (!fields.hash) continue;
    app.account_email_full = fields.full;
    app.account_email_masked = fields.masked;
    app.account_email_hash = fields.hash;
    break;
  }

  const auto store_version = md.present ? short_version_of(md) : std::nullopt;
  std::string own_version = cleaned(entry, "CFBundleShortVersionString").value_or("");
  app.version = !own_version.empty() ? std::move(own_version) : store_version.value_or("");
  if (store_version && *store_version == app.version) app.external_version_id = decimal_of(md.external_id);
  if (md.present) app.store_country = store_country(md);

  auto signer = cleaned(entry, "SignerIdentity");
  if (signer && !signer->empty()) app.signer_identity = std::move(signer);

  app.app_store_id = item_id(md.item_id);

  const auto type = entry.text("ApplicationType");
  app.is_placeholder = entry.flag("IsPlaceholder").value_or(false) || (type && util::equals_ignoring_ascii_case(*type, "placeholder"));
  app.is_demoted = entry.flag("IsDemotedApp").value_or(false);
}

// A list parsed by libplist.
app::CmdResult<std::vector<InstalledApp>> decode_nodes(plist_t top) {
  if (platform::plist_is_array(top)) {
    const auto n = plist_array_get_size(top);
    Intake<NodeEntry> intake(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      const plist_t item = plist_array_get_item(top, i);
      if (platform::plist_is_dict(item)) intake.take({item}, std::nullopt);
    }
    return intake.records();
  }
  if (platform::plist_is_dict(top) && platform::plist_dict_value(top, "CFBundleIdentifier")) {
    Intake<NodeEntry> intake(1);
    intake.take({top}, std::nullopt);
    return intake.records();
  }
  if (!platform::plist_is_dict(top)) return util::Err{unexpected_format()};
  // Keyed by bundle identifiers: every value must be a dictionary.
  const auto n = plist_dict_get_size(top);
  std::vector<plist_t> values;
  values.reserve(n);
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(top, &it);
  for (;;) {
    plist_t value = nullptr;
    plist_dict_next_item(top, it, nullptr, &value);  // no key: it is copied only when needed
    if (!value) break;
    values.push_back(value);
  }
  std::free(it);
  for (const plist_t value : values)
    if (!platform::plist_is_dict(value)) return util::Err{unexpected_format()};
  Intake<NodeEntry> intake(values.size());
  for (const plist_t value : values) {
    NodeEntry entry{value};
    if (entry.has("CFBundleIdentifier")) {
      intake.take(entry, std::nullopt);
      continue;
    }
    char* key = nullptr;
    plist_get_key_val(plist_dict_item_get_key(value), &key);
    intake.take(entry, key ? std::optional<std::string_view>(key) : std::nullopt);
    std::free(key);
  }
  return intake.records();
}

// A binary list read in place: the same forms, the same rules.
app::CmdResult<std::vector<InstalledApp>> decode_view(const platform::BinaryPlist& list) {
  using Kind = platform::BinaryPlist::Kind;
  const std::uint64_t top = list.top();
  const Kind kind = list.kind(top);
  if (kind == Kind::array) {
    Intake<ViewEntry> intake(list.size(top));
    list.for_each_item(top, [&](std::uint64_t item) {
      if (list.kind(item) == Kind::dict) intake.take(ViewEntry(list, item), std::nullopt);
    });
    return intake.records();
  }
  if (kind == Kind::dict && list.dict_value(top, "CFBundleIdentifier")) {
    Intake<ViewEntry> intake(1);
    intake.take(ViewEntry(list, top), std::nullopt);
    return intake.records();
  }
  if (kind != Kind::dict) return util::Err{unexpected_format()};
  bool all_dicts = true;
  list.for_each_member_text(top, [&](std::string_view, std::uint64_t value) {
    all_dicts = all_dicts && list.kind(value) == Kind::dict;
  });
  if (!all_dicts) return util::Err{unexpected_format()};
  Intake<ViewEntry> intake(list.size(top));
  list.for_each_member_text(top, [&](std::string_view key, std::uint64_t value) {
    intake.take(ViewEntry(list, value), key);
  });
  return intake.records();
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
  StoreFields md;
  read_store_fields(metadata, md);
  if (!md.present) return std::nullopt;
  return short_version_of(md);
}

namespace {

// The records of the list in `bytes`. A binary list is read in place when
// the reader takes it; anything else goes through libplist, and then `root`
// holds the parsed list, which the records no longer need, for the caller to
// free when it suits.
app::CmdResult<std::vector<InstalledApp>> decode(std::string_view bytes, platform::PlistPtr& root) {
  if (const auto list = platform::BinaryPlist::read(bytes)) return decode_view(*list);
  root = platform::plist_parse(bytes);
  if (!root) return util::Err{not_a_list()};
  return decode_nodes(root.get());
}

}  // namespace

app::CmdResult<std::vector<InstalledApp>> parse_app_list(std::string_view bytes) {
  platform::PlistPtr root;
  return decode(bytes, root);
}

app::CmdResult<std::vector<InstalledApp>> read_app_list(std::string_view bytes) {
  platform::PlistPtr root;
  auto apps = decode(bytes, root);
  if (!apps) return apps;
  // The parsed list is freed only after the attribution: freeing its
  // thousands of nodes first would leave the allocator to merge them all at
  // the attribution's first large request.
  // Without an unguessable token per record one application could be handed
  // another's account; such a listing is refused rather than weakened.
  if (!attribute_apps_to_accounts(*apps)) return app::fail("scan_unavailable", "Не удалось запустить чтение приложений.");
  return apps;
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
  return read_app_list(*out);
}

}  // namespace tamrisk::devices
