/*
 * Reads minisign public key and signature files and checks data against them. Both parsers split
 * the text into lines, decode the Base64 records and cut them at fixed offsets once their exact
 * size is known. minisign_verify then requires matching key ids, a valid signature of the data,
 * and a valid second signature that covers the first one and the trusted comment. Failures come
 * back as text; success returns the trusted comment.
 */
#include "platform/minisign.hpp"

#include <cstring>
#include <vector>

#include "platform/crypto.hpp"

namespace tamrisk::platform {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Splits into lines on "\n" (a "\r" before it is dropped); one final line end
// is allowed, nothing after it.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b", while
  // "a\n\n" gives "a" and an empty line, so a surplus line end breaks the callers' exact line
  // counts.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string key_id_hex(const std::array<std::uint8_t, 8>& id) {
  // minisign shows the id as a little-endian 64-bit number.
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  // Goes from the last byte to the first: the bytes 01 02 03 04 05 06 07 08 give
  // "0807060504030201".
  for (int i = 7; i >= 0; --i) {
    s.push_back(digits[id[static_cast<std::size_t>(i)] >> 4]);
    s.push_back(digits[id[static_cast<std::size_t>(i)] & 0xF]);
  }
  return s;
}

}  // namespace

std::string MinisignPublicKey::key_id_text() const { return key_id_hex(key_id); }

util::Result<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view file_text) {
  const auto lines = split_lines(file_text);
  if (lines.size() != 2 || lines[0].rfind(kUntrusted, 0) != 0)
    return util::Err{std::string("public key: not a minisign public key")};
  const auto record = base64_decode(lines[1]);
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42; the fixed offsets below rely on this
  // check.
  if (!record || record->size() != 42) return util::Err{std::string("public key: malformed key record")};
  if (record->compare(0, 2, "Ed") != 0) return util::Err{std::string("public key: unsupported algorithm")};
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), record->data() + 2, 8);
  key.key = record->substr(10, 32);
  return key;
}

util::Result<MinisignSignature, std::string> parse_minisign_signature(std::string_view file_text) {
  const auto lines = split_lines(file_text);
  if (lines.size() != 4 || lines[0].rfind(kUntrusted, 0) != 0 || lines[2].rfind(kTrusted, 0) != 0)
    return util::Err{std::string("signature: not a minisign signature")};
  const auto record = base64_decode(lines[1]);
  // Here 2 + 8 + 64 = 74 bytes.
  if (!record || record->size() != 74) return util::Err{std::string("signature: malformed signature record")};
  MinisignSignature sig;
  // Letter case decides: "ED" signs the BLAKE2b digest of the data, "Ed" the data itself.
  if (record->compare(0, 2, "ED") == 0)
    sig.prehashed = true;
  else if (record->compare(0, 2, "Ed") != 0)
    return util::Err{std::string("signature: unsupported algorithm")};
  std::memcpy(sig.key_id.data(), record->data() + 2, 8);
  sig.signature = record->substr(10, 64);
  // The prefix is cut off because the second signature covers just the text after it.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  const auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return util::Err{std::string("signature: malformed trusted comment signature")};
  sig.global_signature = *global;
  return sig;
}

util::Result<std::string, std::string> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& sig,
                                                       std::string_view data) {
  // The id is not covered by a signature, so a match proves nothing; it gives a clearer message
  // for a wrong key.
  if (sig.key_id != key.key_id)
    return util::Err{"signature: made with key " + key_id_hex(sig.key_id) + ", expected key " + key.key_id_text()};
  bool ok = false;
  if (sig.prehashed) {
    const auto digest = blake2b_512(data);
    ok = ed25519_verify(key.key, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                        sig.signature);
  } else {
    ok = ed25519_verify(key.key, data, sig.signature);
  }
  if (!ok) return util::Err{std::string("signature: does not match the package")};
  // The signed message is the 64 raw signature bytes followed by the comment, which ties the
  // comment to this very signature.
  if (!ed25519_verify(key.key, sig.signature + sig.trusted_comment, sig.global_signature))
    return util::Err{std::string("signature: the trusted comment is not signed")};
  return sig.trusted_comment;
}

}  // namespace tamrisk::platform
