#include "platform/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <unistd.h>

#include <climits>
#include <memory>

#include <algorithm>
#include <stdexcept>

namespace tamrisk::platform {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  // Fetched once: an implicit fetch on every call costs far more than
  // hashing an e-mail address.
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (!kSha256 || EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, kSha256, nullptr) != 1 || len != 32)
    throw std::runtime_error("SHA-256 failed");
  return out;
}

std::string hex_lower(const std::uint8_t* data, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    s.push_back(digits[data[i] >> 4]);
    s.push_back(digits[data[i] & 0xF]);
  }
  return s;
}

std::string sha256_hex(std::string_view bytes) {
  const auto d = sha256(bytes);
  return hex_lower(d.data(), d.size());
}

Blake2b512::Blake2b512() : ctx_(EVP_MD_CTX_new()) {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_blake2b512(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    throw std::runtime_error("BLAKE2b-512 failed");
  }
}

Blake2b512::~Blake2b512() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Blake2b512::update(std::string_view bytes) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("BLAKE2b-512 failed");
}

std::array<std::uint8_t, 64> Blake2b512::finish() {
  std::array<std::uint8_t, 64> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1 || len != out.size())
    throw std::runtime_error("BLAKE2b-512 failed");
  return out;
}

std::array<std::uint8_t, 64> blake2b_512(std::string_view bytes) {
  Blake2b512 h;
  h.update(bytes);
  return h.finish();
}

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(public_key.data()), 32);
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = false;
  if (ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1) {
    ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

namespace {
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = 0;
      if (k < 4 - pad) {
        d = base64_value(text[i + k]);
        if (d < 0) return std::nullopt;
      }
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    // Bits beyond the last byte must be zero, so every value has one spelling.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // EVP_EncodeBlock takes an int length; encode in slices that are a multiple of 3.
  constexpr std::size_t kSlice = 3u * 1024u * 1024u;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::string chunk;
  for (std::size_t pos = 0; pos < bytes.size(); pos += kSlice) {
    const std::size_t n = std::min(kSlice, bytes.size() - pos);
    chunk.resize((n + 2) / 3 * 4 + 1);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(chunk.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data() + pos), static_cast<int>(n));
    out.append(chunk.data(), static_cast<std::size_t>(written));
  }
  return out;
}

}  // namespace tamrisk::platform

namespace tamrisk::platform {
namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

constexpr std::size_t kTagBytes = 16;

// The y coordinates of the small-order points of Ed25519 (sign bit clear):
// 0, 1, the two of order 8, p - 1, p and p + 1.
constexpr std::uint8_t kSmallOrder[7][32] = {
    {0},
    {1},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4, 0x89, 0xf2, 0xef, 0x98, 0xf0,
     0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6, 0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b, 0x76, 0x0d, 0x10, 0x67, 0x0f,
     0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39, 0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0xee, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
};

BnPtr bn(BIGNUM* b) { return BnPtr(b, &BN_free); }

}  // namespace

bool ed25519_small_order(std::string_view point) {
  if (point.size() != 32) return false;
  for (const auto& row : kSmallOrder) {
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < 31; ++i) diff |= static_cast<std::uint8_t>(static_cast<std::uint8_t>(point[i]) ^ row[i]);
    diff |= static_cast<std::uint8_t>((static_cast<std::uint8_t>(point[31]) & 0x7f) ^ row[31]);
    if (diff == 0) return true;
  }
  return false;
}

bool ed25519_is_point(std::string_view public_key) {
  if (public_key.size() != 32) return false;
  // y little-endian without the sign bit; x^2 = (y^2 - 1) / (d y^2 + 1) must
  // have a root, and x = 0 only with the sign bit clear.
  unsigned char le[32];
  for (std::size_t i = 0; i < 32; ++i) le[i] = static_cast<unsigned char>(public_key[i]);
  const bool sign = (le[31] & 0x80) != 0;
  le[31] &= 0x7f;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
  auto p = bn(BN_new()), y = bn(BN_lebin2bn(le, 32, nullptr)), d = bn(BN_new()), t = bn(BN_new());
  auto y2 = bn(BN_new()), num = bn(BN_new()), den = bn(BN_new()), x2 = bn(BN_new()), x = bn(BN_new());
  if (!ctx || !p || !y || !d || !t || !y2 || !num || !den || !x2 || !x) return false;
  // p = 2^255 - 19
  if (BN_set_bit(p.get(), 255) != 1 || BN_sub_word(p.get(), 19) != 1) return false;
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  // d = -121665 / 121666 mod p
  if (BN_set_word(t.get(), 121666) != 1 || BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get()) == nullptr ||
      BN_set_word(d.get(), 121665) != 1 || BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) != 1 ||
      BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get()) != 1)
    return false;
  if (BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) != 1 ||
      BN_mod_sub(num.get(), y2.get(), BN_value_one(), p.get(), ctx.get()) != 1 ||
      BN_mod_mul(den.get(), d.get(), y2.get(), p.get(), ctx.get()) != 1 ||
      BN_mod_add(den.get(), den.get(), BN_value_one(), p.get(), ctx.get()) != 1 ||
      BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get()) == nullptr ||
      BN_mod_mul(x2.get(), num.get(), den.get(), p.get(), ctx.get()) != 1)
    return false;
  if (BN_is_zero(x2.get())) return !sign;
  if (BN_mod_sqrt(x.get(), x2.get(), p.get(), ctx.get()) == nullptr) {
    ERR_clear_error();  // not a square: no such point
    return false;
  }
  // BN_mod_sqrt may answer for a non-residue; the square must come back.
  if (BN_mod_sqr(t.get(), x.get(), p.get(), ctx.get()) != 1) return false;
  return BN_cmp(t.get(), x2.get()) == 0;
}

bool ed25519_verify_strict(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  if (ed25519_small_order(public_key) || ed25519_small_order(signature.substr(0, 32))) return false;
  return ed25519_verify(public_key, message, signature);
}

void wipe(void* data, std::size_t size) {
  if (size > 0) OPENSSL_cleanse(data, size);
}

bool random_bytes(std::uint8_t* out, std::size_t size) { return size <= 256 && ::getentropy(out, size) == 0; }

std::optional<X25519Key> x25519_public(const X25519Key& secret) {
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()), &EVP_PKEY_free);
  if (!key) return std::nullopt;
  X25519Key pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) return std::nullopt;
  return pub;
}

std::optional<X25519Key> x25519_shared(const X25519Key& secret, std::string_view peer_public) {
  if (peer_public.size() != 32) return std::nullopt;
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()), &EVP_PKEY_free);
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes_of(peer_public), peer_public.size()),
               &EVP_PKEY_free);
  if (!key || !peer) return std::nullopt;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
  X25519Key shared{};
  std::size_t len = shared.size();
  const bool derived = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
                       EVP_PKEY_derive(ctx.get(), shared.data(), &len) == 1 && len == shared.size();
  // OpenSSL refuses an all-zero result itself; the check stays in case it ever does not.
  std::uint8_t any = 0;
  for (auto b : shared) any |= b;
  if (!derived || any == 0) {
    ERR_clear_error();
    wipe(shared);
    return std::nullopt;
  }
  return shared;
}

std::string hkdf_sha256(std::string_view salt, std::string_view ikm, std::string_view info, std::size_t length) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), &EVP_PKEY_CTX_free);
  std::string out(length, '\0');
  std::size_t len = length;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), bytes_of(salt), static_cast<int>(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), bytes_of(ikm), static_cast<int>(ikm.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), bytes_of(info), static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != length) {
    wipe(out);
    return {};
  }
  return out;
}

std::optional<std::string> chacha20_poly1305_open(std::string_view key, std::string_view nonce, std::string_view aad,
                                                  std::string_view sealed) {
  if (key.size() != 32 || nonce.size() != 12 || sealed.size() < kTagBytes ||
      sealed.size() > static_cast<std::size_t>(INT_MAX) || aad.size() > static_cast<std::size_t>(INT_MAX))
    return std::nullopt;
  const std::string_view cipher = sealed.substr(0, sealed.size() - kTagBytes);
  std::string tag(sealed.substr(cipher.size()));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string plain(cipher.size(), '\0');
  int len = 0;
  int total = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, bytes_of(key), bytes_of(nonce)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes_of(aad), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, bytes_of(cipher),
                              static_cast<int>(cipher.size())) == 1;
  total = len;
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagBytes, tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + total, &len) == 1;
  if (!ok) {
    ERR_clear_error();
    wipe(plain);
    return std::nullopt;
  }
  plain.resize(static_cast<std::size_t>(total + len));
  return plain;
}

std::string chacha20_poly1305_seal(std::string_view key, std::string_view nonce, std::string_view aad,
                                   std::string_view plain) {
  if (key.size() != 32 || nonce.size() != 12) throw std::invalid_argument("ChaCha20-Poly1305: key or nonce size");
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  std::string out(plain.size() + kTagBytes, '\0');
  int len = 0;
  int total = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, bytes_of(key), bytes_of(nonce)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes_of(aad), static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, bytes_of(plain),
                              static_cast<int>(plain.size())) == 1;
  total = len;
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + total, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagBytes, out.data() + plain.size()) == 1;
  if (!ok) throw std::runtime_error("ChaCha20-Poly1305 failed");
  return out;
}

}  // namespace tamrisk::platform
