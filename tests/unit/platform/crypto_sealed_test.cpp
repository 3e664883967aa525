// The primitives of the sealed catalog answers against published vectors
// (RFC 7748, RFC 5869, RFC 8439) and the Ed25519 point rules of the strict check.
#include <gtest/gtest.h>

#include <string>

#include "platform/crypto.hpp"
#include "support/test_support.hpp"

namespace tamrisk::platform {
namespace {

using test::unhex;

X25519Key key(std::string_view hex) {
  const std::string b = unhex(hex);
  X25519Key k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

std::string hex(const X25519Key& k) { return hex_lower(k.data(), k.size()); }
std::string hex(std::string_view s) { return hex_lower(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

TEST(CryptoVectors, X25519) {
  const auto alice = key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = key("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hex(*x25519_public(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const std::string bob_public = unhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(hex(*x25519_public(bob)), hex(bob_public));
  EXPECT_EQ(hex(*x25519_shared(alice, bob_public)), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Peers of small order give an all-zero secret: refused.
  EXPECT_FALSE(x25519_shared(alice, std::string(32, '\0')));
  EXPECT_FALSE(x25519_shared(alice, unhex("0100000000000000000000000000000000000000000000000000000000000000")));
  EXPECT_FALSE(x25519_shared(alice, std::string(31, '\x09')));
}

TEST(CryptoVectors, HkdfSha256) {
  EXPECT_EQ(hex(hkdf_sha256(unhex("000102030405060708090a0b0c"), std::string(22, '\x0b'),
                            unhex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(CryptoVectors, ChaCha20Poly1305) {
  std::string k;
  for (int i = 0x80; i < 0xa0; ++i) k.push_back(static_cast<char>(i));
  const std::string nonce = unhex("070000004041424344454647");
  const std::string aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
  const std::string sealed = unhex(
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b"
      "2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586ce"
      "c64b61161ae10b594f09e26a7e902ecbd0600691");
  EXPECT_EQ(hex(chacha20_poly1305_seal(k, nonce, aad, plain)), hex(sealed));
  EXPECT_EQ(chacha20_poly1305_open(k, nonce, aad, sealed), plain);

  std::string flipped = sealed;
  flipped[3] ^= 1;
  EXPECT_FALSE(chacha20_poly1305_open(k, nonce, aad, flipped));
  EXPECT_FALSE(chacha20_poly1305_open(k, nonce, aad + " ", sealed));
  EXPECT_FALSE(chacha20_poly1305_open(k, nonce, aad, sealed.substr(0, sealed.size() - 1)));
  EXPECT_FALSE(chacha20_poly1305_open(k, nonce, aad, sealed.substr(sealed.size() - 15)));
  // An empty plaintext is only its tag.
  EXPECT_EQ(chacha20_poly1305_open(k, nonce, "", chacha20_poly1305_seal(k, nonce, "", "")), "");
}

TEST(CryptoEd25519, PointsAndSmallOrder) {
  std::string y(32, '\0');
  y[0] = 3;
  EXPECT_TRUE(ed25519_is_point(y));
  y[0] = 2;  // no x for this y
  EXPECT_FALSE(ed25519_is_point(y));
  // p itself is not a canonical y.
  const std::string p = unhex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  EXPECT_FALSE(ed25519_is_point(p));
  // y = 1 with x = 0: the sign bit must be clear.
  std::string one(32, '\0');
  one[0] = 1;
  EXPECT_TRUE(ed25519_is_point(one));
  one[31] = static_cast<char>(0x80);
  EXPECT_FALSE(ed25519_is_point(one));

  for (const char* small : {"0000000000000000000000000000000000000000000000000000000000000000",
                            "0100000000000000000000000000000000000000000000000000000000000000",
                            "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
                            "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
                            "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                            "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"})
    EXPECT_TRUE(ed25519_small_order(unhex(small))) << small;
  y[0] = 3;
  EXPECT_FALSE(ed25519_small_order(y));
}

}  // namespace
}  // namespace tamrisk::platform
