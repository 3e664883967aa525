#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "platform/minisign.hpp"
#include "support/release_tools.hpp"
#include "support/test_support.hpp"

namespace tamrisk::platform {
namespace {

using test::unhex;

TEST(Blake2b512, KnownAnswerAndPiecewiseFeeding) {
  const auto d = blake2b_512("abc");
  EXPECT_EQ(hex_lower(d.data(), d.size()),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
            "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  Blake2b512 h;
  h.update("a");
  h.update("");
  h.update("bc");
  EXPECT_EQ(h.finish(), d);
}

TEST(Ed25519, VerifiesTheReferenceVectorAndNothingElse) {
  const std::string key = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  std::string sig = unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
      "24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify(key, "", sig));
  EXPECT_FALSE(ed25519_verify(key, "x", sig));
  EXPECT_FALSE(ed25519_verify(key.substr(1), "", sig));
  EXPECT_FALSE(ed25519_verify(key, "", sig.substr(1)));
  sig[10] ^= 1;
  EXPECT_FALSE(ed25519_verify(key, "", sig));
}

TEST(Base64, RoundTripsAndRefusesLooseInput) {
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)})
    EXPECT_EQ(base64_decode(base64_encode(s)), s);
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  for (const char* bad : {"Zm9", "Zm9v YmFy", "Zm9vYmF=y", "Zm=v", "Zg==Zg==", "Zh==", "Zm9=", "Zm9vYmFy\n", "Zm-v"})
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
}

class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new test::TempFolder();
    key_ = new test::MinisignKey(test::MinisignKey::make(folder_->path() / "a"));
    other_ = new test::MinisignKey(test::MinisignKey::make(folder_->path() / "b"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
    delete folder_;
  }
  static MinisignPublicKey public_key(const test::MinisignKey& k) {
    auto p = parse_minisign_public_key(k.public_file_text());
    EXPECT_TRUE(p) << p.error();
    return *p;
  }
  static util::Result<std::string, std::string> check(const std::string& sig_text, const std::string& data) {
    auto sig = parse_minisign_signature(sig_text);
    if (!sig) return util::Err{sig.error()};
    return minisign_verify(public_key(*key_), *sig, data);
  }
  static std::string replace_line(const std::string& text, std::size_t index, const std::string& line) {
    auto l = test::lines(text);
    l.at(index) = line;
    std::string out;
    for (auto& x : l) out += x + "\n";
    return out;
  }

  static inline test::TempFolder* folder_ = nullptr;
  static inline test::MinisignKey* key_ = nullptr;
  static inline test::MinisignKey* other_ = nullptr;
};

TEST_F(Minisign, BothFormsVerifyAndGiveTheTrustedComment) {
  const std::string data = "package bytes";
  for (bool legacy : {false, true}) {
    const auto sig_text = key_->sign(data, "timestamp:1\tversion:0.14.44", legacy);
    auto sig = parse_minisign_signature(sig_text);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);
    auto r = check(sig_text, data);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "timestamp:1\tversion:0.14.44");
    EXPECT_FALSE(check(sig_text, data + "!")) << "legacy=" << legacy;
  }
}

TEST_F(Minisign, KeyIdMatchesWhatMinisignPrints) {
  // minisign names the id as a hexadecimal number in the comment line.
  const auto key = public_key(*key_);
  const std::string first = test::lines(key_->public_file_text())[0];
  const std::string printed = first.substr(first.rfind(' ') + 1);
  EXPECT_EQ(key.key_id_text().size(), 16u);
  EXPECT_EQ(std::stoull(key.key_id_text(), nullptr, 16), std::stoull(printed, nullptr, 16)) << first;
}

TEST_F(Minisign, RefusesForgedCommentsOtherKeysAndAlgorithmSwaps) {
  const std::string data = "package bytes";
  const auto good = key_->sign(data, "version:0.14.44");
  // The trusted comment changed after signing.
  auto r = check(replace_line(good, 2, "trusted comment: version:0.14.45"), data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "signature: the trusted comment is not signed");
  // Signed by another key: the key id gives it away.
  r = check(other_->sign(data, "version:0.14.44"), data);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("expected key " + public_key(*key_).key_id_text()), std::string::npos) << r.error();
  // A prehashed signature relabelled as the legacy form does not verify.
  auto record = *base64_decode(test::lines(good)[1]);
  record[1] = 'd';
  r = check(replace_line(good, 1, base64_encode(record)), data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "signature: does not match the package");
}

TEST_F(Minisign, RefusesMalformedFiles) {
  const auto good = key_->sign("x", "c");
  const auto l = test::lines(good);
  for (const std::string& bad : {std::string(), l[0] + "\n" + l[1] + "\n" + l[2] + "\n",
                                 replace_line(good, 0, "comment: x"), replace_line(good, 2, "comment: x"),
                                 replace_line(good, 1, "AAAA"), replace_line(good, 3, "AAAA"),
                                 good + "extra\n"})
    EXPECT_FALSE(parse_minisign_signature(bad)) << bad;
  EXPECT_FALSE(parse_minisign_public_key("untrusted comment: x\nAAAA\n"));
  EXPECT_FALSE(parse_minisign_public_key(key_->public_file_text() + "more\n"));
}

}  // namespace
}  // namespace tamrisk::platform
