// The pure half of the resolve: the key list rule, the additional data, and
// the checks and opening of the server's sealed answer. No connection, no
// shared state.
#include <algorithm>
#include <unordered_set>

#include "library/catalog.hpp"
#include "library/catalog_resolve.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace tamrisk::catalog {
namespace {

constexpr std::string_view kInvalidRequest = "Некорректный запрос к библиотеке сервера.";

// 1 to 20 decimal digits, the first not "0".
bool is_store_id(std::string_view text) {
  if (text.empty() || text.size() > 20 || text.front() == '0') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const std::string* string_member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The string member `name` decoded from base64url; a missing one counts as
// the empty text when `missing_is_empty`.
std::optional<std::string> decoded_member(const Json& object, std::string_view name, bool missing_is_empty) {
  const std::string* v = string_member(object, name);
  if (v == nullptr) {
    if (missing_is_empty && (!object.contains(name))) return std::string();
    return std::nullopt;
  }
  return server::base64url_decode(*v);
}

// The derived key, wiped when it goes, whichever way the opening ends.
struct Wiped {
  std::string bytes;
  ~Wiped() { platform::wipe(bytes); }
};

}  // namespace

std::string_view as_text(const platform::X25519Key& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

bool is_catalog_key(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? text[i] != '-' : util::hex_digit(text[i]) < 0) return false;
  }
  return true;
}

bool is_bundle_id(std::string_view text) {
  if (text.empty() || text.size() > 255) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Json ResolvedApp::to_take_item() const {
  Json o = Json::object();
  o["key"] = key;
  o["bundleId"] = bundle_id;
  o["appStoreId"] = app_store_id;
  return o;
}

app::CommandError answer_error() {
  return {"catalog_answer", "Сервер прислал непроверяемый ответ. Повторите позже."};
}

app::CmdResult<util::Unit> validate_keys(const std::vector<std::string>& keys, std::size_t limit) {
  auto invalid = [] { return app::fail("invalid_request", std::string(kInvalidRequest)); };
  if (keys.empty() || keys.size() > limit) return invalid();
  std::unordered_set<std::string_view> seen;
  for (const auto& k : keys)
    if (!is_catalog_key(k) || !seen.insert(k).second) return invalid();
  return util::Unit{};
}

std::string resolve_aad(std::string_view client_key, std::uint64_t issued_at, std::string_view server_key) {
  // Built by hand: the member order and the absence of white space are part
  // of what the server sealed, and the texts hold only base64url characters.
  std::string aad = "{\"client_key\":\"";
  aad += client_key;
  aad += "\",\"issued_at\":";
  aad += std::to_string(issued_at);
  aad += ",\"protocol\":\"";
  aad += kProtocol;
  aad += "\",\"server_key\":\"";
  aad += server_key;
  aad += "\"}";
  return aad;
}

std::optional<ResolvedApp> parse_answer(const Json& element, const std::vector<std::string>& keys) {
  const std::string* key = string_member(element, "key");
  const std::string* bundle = string_member(element, "bundle_id");
  const std::string* store = string_member(element, "app_store_id");
  if (key == nullptr || bundle == nullptr || store == nullptr) return std::nullopt;
  if (std::find(keys.begin(), keys.end(), *key) == keys.end()) return std::nullopt;
  if (!is_bundle_id(*bundle) || !is_store_id(*store)) return std::nullopt;
  return ResolvedApp{*key, *bundle, *store};
}

app::CmdResult<std::vector<ResolvedApp>> open_resolve_answer(const Json& payload, const platform::X25519Key& secret,
                                                             const std::vector<std::string>& keys, std::uint64_t now) {
  auto fail = [] { return util::Err{answer_error()}; };
  const auto client_public = platform::x25519_public(secret);
  if (!client_public || !payload.is_object()) return fail();
  const std::string client_key = server::base64url_encode(as_text(*client_public));

  const auto issued = payload.find("issued_at");
  if (issued == payload.end() || !issued->is_number_unsigned()) return fail();
  const std::uint64_t issued_at = issued->get<std::uint64_t>();
  const std::string* protocol = string_member(payload, "protocol");
  const std::string* sent_client_key = string_member(payload, "client_key");
  if (protocol == nullptr || *protocol != kProtocol || sent_client_key == nullptr || *sent_client_key != client_key)
    return fail();
  // Both limits included; written so that neither side can overflow.
  if (issued_at < now && now - issued_at > kFreshSeconds) return fail();
  if (issued_at > now && issued_at - now > kFreshSeconds) return fail();

  const auto server_key = decoded_member(payload, "server_key", false);
  const auto nonce = decoded_member(payload, "nonce", false);
  const auto sealed = decoded_member(payload, "sealed", true);
  if (!server_key || server_key->size() != 32 || !nonce || nonce->size() != 12 || !sealed) return fail();

  ClientSecret shared;
  if (auto s = platform::x25519_shared(secret, *server_key)) {
    shared.bytes = *s;
    platform::wipe(*s);
  } else {
    return fail();  // not contributory: a small-order server key
  }
  Wiped key;
  key.bytes = platform::hkdf_sha256(std::string(as_text(*client_public)) + *server_key, as_text(shared.bytes),
                                    kResolveInfo, 32);
  if (key.bytes.size() != 32) return fail();
  const std::string aad = resolve_aad(client_key, issued_at, server::base64url_encode(*server_key));
  auto plain = platform::chacha20_poly1305_open(key.bytes, *nonce, aad, *sealed);
  platform::wipe(key.bytes);
  if (!plain) return fail();

  auto doc = util::parse_json(*plain, {.refuse_duplicate_keys = true});
  if (!doc || !doc->is_object()) return fail();
  const auto apps = doc->find("apps");
  if (apps == doc->end() || !apps->is_array()) return fail();
  std::vector<ResolvedApp> out;
  out.reserve(apps->size());
  for (const auto& element : *apps) {
    auto app = parse_answer(element, keys);
    if (!app) return fail();  // one bad element rejects the whole answer
    out.push_back(std::move(*app));
  }
  return out;
}

Json resolve_request(std::string_view client_key, const std::vector<std::string>& keys) {
  Json body = Json::object();
  body["client_key"] = std::string(client_key);
  body["keys"] = keys;
  return body;
}

}  // namespace tamrisk::catalog
