#include <gtest/gtest.h>

#include "core/email.hpp"
#include "history/accounts.hpp"
#include "history_fixture.hpp"
#include "util/text.hpp"

namespace tamrisk::history {
namespace {

using test_support::HistoryFixture;
using test_support::mode_of;

const std::string kHash = std::string(32, 'a') + std::string(32, 'b');

TEST(Fingerprint, DerivesFromTheKeyAndIgnoresTheHashCase) {
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(i));
  // HKDF-SHA-256 (zero salt, info "zembra.account-fp.v1"), then HMAC over the
  // label, a zero byte and the lower-cased hash; the first 16 bytes.
  EXPECT_EQ(fingerprint_with_key(key, kHash), fingerprint_with_key(key, std::string(32, 'A') + std::string(32, 'B')));
  EXPECT_EQ(fingerprint_with_key(key, [] {
              std::string h;
              for (int i = 0; i < 32; ++i) h += "ab";
              return h;
            }()),
            "ac2d4856c7f5cecaf73eb4d15b2e651d");
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"})
    EXPECT_EQ(fingerprint_with_key(key, bad), std::nullopt) << bad;
}

class FingerprintCommand : public HistoryFixture {};

TEST_F(FingerprintCommand, KeepsOnePrivateKeyPerInstallation) {
  const auto first = call("history_account_fp", Json{{"hash", kHash}});
  ASSERT_TRUE(first.ok);
  ASSERT_TRUE(first.value.is_string());
  EXPECT_EQ(first.value.get<std::string>().size(), 32u);
  const auto key_file = root_ / std::string(kFingerprintKeyFile);
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(test::read_file(key_file).size(), 32u);
  EXPECT_EQ(fingerprint_with_key(test::read_file(key_file), kHash), first.value.get<std::string>());
  EXPECT_EQ(call("history_account_fp", Json{{"hash", util::ascii_lower(kHash)}}).value, first.value);
  EXPECT_EQ(call("history_account_fp", Json{{"hash", kHash + "0"}}).value, Json(nullptr));

  // Another installation gets its own key, so its fingerprints differ.
  test::TempFolder other;
  test_support::DataFolderApp other_app(other.path());
  EXPECT_NE(account_fingerprint(other_app, kHash), first.value.get<std::string>());
}

TEST_F(FingerprintCommand, WithoutAKeyThereIsNoFingerprint) {
  test::TempFolder blocked;
  test::write_file(blocked / "data", "a file where the data folder should be");
  test_support::DataFolderApp app(blocked / "data");
  EXPECT_EQ(account_fingerprint(app, kHash), std::nullopt);
}

TEST(MaskEmail, MasksFullAddressesAndKeepsOnlyWellFormedMasks) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  Abcdefg@Example.COM ", "abc***fg@example.com"},
      {"ab@x.ru", "a***@x.ru"},
      {"abcde@x.ru", "ab***e@x.ru"},
      {"ABC***FG@X.RU", "abc***fg@x.ru"},
      {"abcd***fg@x.ru", std::nullopt},
      {"abc***efg@x.ru", std::nullopt},
      {"a****@x.ru", std::nullopt},
      {"abc***fg@", std::nullopt},
      {"abc***fg@" + std::string(112, 'x'), std::nullopt},  // 121 bytes
      {"abc***fg@" + std::string(111, 'x'), "abc***fg@" + std::string(111, 'x')},
      {"no at sign", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mask_email(in), out) << in;
}

TEST(MaskContactTokens, MasksAddressesAndLongIdentifiers) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"(user.name@mail.ru),", "(use***me@mail.ru),"},
      {"[00008110-001A2B3C4D5E6F70]", "[***]"},
      {"0123456789abcdef01234567", "***"},
      {"0123456789abcdef0123456", "0123456789abcdef0123456"},
      {"x@", "***"},
      {"слово", "слово"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mask_contact_tokens(in), out) << in;
  EXPECT_EQ(redact_emails("от a@b.ru  и c@d"), "от Apple ID  и Apple ID");
}

class AccountForAttempt : public HistoryFixture {};

TEST_F(AccountForAttempt, FingerprintComesFromTheAddressWhenThereIsOne) {
  const std::string other_hash(64, 'c');
  const auto own_hash = *util::email_hash("Person@Mail.ru");
  EXPECT_EQ(account_for_attempt(app_, AccountInput{std::nullopt, other_hash}), std::nullopt);
  EXPECT_EQ(account_for_attempt(app_, AccountInput{"not an address", other_hash}), std::nullopt);
  EXPECT_EQ(account_for_attempt(app_, AccountInput{"   ", other_hash}), std::nullopt);

  auto full = account_for_attempt(app_, AccountInput{" Person@Mail.ru", other_hash});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->mask, "pe***n@mail.ru");
  EXPECT_EQ(full->fp, account_fingerprint(app_, own_hash));

  auto masked = account_for_attempt(app_, AccountInput{"pe***n@mail.ru", other_hash});
  ASSERT_TRUE(masked);
  EXPECT_EQ(masked->fp, account_fingerprint(app_, other_hash));
  auto masked_no_hash = account_for_attempt(app_, AccountInput{"pe***n@mail.ru", "short"});
  ASSERT_TRUE(masked_no_hash);
  EXPECT_EQ(masked_no_hash->fp, std::nullopt);
}

}  // namespace
}  // namespace tamrisk::history
