// The parts of the server client that read signed answers: base64url and the
// envelope check. They touch no connection, so they stand apart from it.
#include <stdexcept>

#include "platform/crypto.hpp"
#include "server/client.hpp"
#include "util/json_reader.hpp"

namespace tamrisk::server {
namespace {

int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::optional<std::string> base64url_decode(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int d = base64url_value(c);
    if (d < 0) return std::nullopt;  // padding included
    acc = (acc << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits must be zero, so every value has one spelling.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string base64url_encode(std::string_view bytes) {
  std::string s = platform::base64_encode(bytes);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

app::CmdResult<Json> verify_envelope(const Json& envelope, std::string_view domain, std::string_view pin_text) {
  auto refuse = [](std::string_view text) { return app::fail("untrusted_answer", std::string(text)); };
  const Json pin = Json::parse(pin_text, nullptr, false);
  if (pin.is_discarded()) throw std::logic_error("embedded server pin");
  auto member = [](const Json& object, const char* name) -> const Json* {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
  };
  auto text_of = [&member](const Json& object, const char* name) -> std::string_view {
    const Json* v = member(object, name);
    return v != nullptr && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : std::string_view();
  };
  // A missing key id never equals the pinned one (null against a string).
  const Json* sent_id = member(envelope, "key_id");
  const Json* pinned_id = member(pin, "key_id");
  if (sent_id == nullptr || pinned_id == nullptr || *sent_id != *pinned_id)
    return refuse("Ключ подписи сервера не совпадает с доверенным ключом сборки.");
  const auto key = base64url_decode(text_of(pin, "public_key"));
  if (!key || key->size() != 32) return refuse("Некорректный доверенный ключ.");
  const auto payload = base64url_decode(text_of(envelope, "payload"));
  if (!payload) return refuse("Некорректный ответ сервера.");
  const auto signature = base64url_decode(text_of(envelope, "signature"));
  if (!signature || signature->size() != 64) return refuse("Некорректная подпись.");
  if (!platform::ed25519_is_point(*key)) return refuse("Некорректный ключ.");
  std::string message(domain);
  message += *payload;
  if (!platform::ed25519_verify_strict(*key, message, *signature))
    return refuse("Подпись ответа сервера не подтверждена.");
  auto value = util::parse_json(*payload, {.refuse_duplicate_keys = true});
  if (!value) return refuse("Некорректный ответ сервера.");
  return std::move(value).value();
}

}  // namespace tamrisk::server
