// Reading a failed download: the rule order, the licence refinement and the
// retry rule.
#include <gtest/gtest.h>

#include "downloads/errors.hpp"

namespace tamrisk::downloads {
namespace {

TEST(DownloadFailure, RulesInOrder) {
  struct Case {
    const char* output;
    const char* status;
    std::optional<std::string> code;
    bool licence;
  };
  const std::vector<Case> cases = {
      {"", "unavailable", "download_failed", false},
      {"unicorn failed; no license", "stop", "apple_prepare", false},
      {"error: the item was purchased by a different account", "unavailable", std::nullopt, true},
      {"license required: this app has not been purchased", "unavailable", std::nullopt, true},
      {"Too Many requests", "stop", "apple_rate_limit", false},
      {"too many requests (http 429)", "stop", "apple_rate_limit", false},
      {"build 4290 finished", "unavailable", "download_failed", false},
      {"password token expired; item not available", "stop", "apple_login", false},
      {"network error: connection reset by peer", "stop", "network", false},
      {"platform version lookup returned no results", "unavailable", "app_delisted", false},
      {"this version is no longer available", "unavailable", "version_unavailable", false},
      {"the item is temporarily unavailable", "stop", "apple_unavailable", false},
      {"the item is not available in this storefront", "unavailable", "app_not_available", false},
  };
  for (const auto& c : cases) {
    const auto e = classify_download_error(c.output);
    EXPECT_EQ(e.status, c.status) << c.output;
    EXPECT_EQ(e.code, c.code) << c.output;
    EXPECT_EQ(e.refusal.has_value(), c.licence) << c.output;
    EXPECT_FALSE(e.message.empty());
    EXPECT_EQ(e.bytes, 0u);
  }
}

// Apple's server failing halts the queue as a lost connection does (the same
// code), but says whose failure it is; a real loss of connection still sends
// the user to the internet.
TEST(DownloadFailure, ApplesServerFailingIsNotTheUsersInternet) {
  const std::string server = "Сервер Apple ответил ошибкой. Очередь остановлена; повторите позже.";
  const std::string lost = "Ошибка соединения с Apple. Очередь остановлена; проверьте интернет и попробуйте позже.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"failed to send http request: unexpected response from Apple (HTTP 500): empty or non-plist body", server},
      {"download failed: status code 503", server},
      {"connection reset after http 502", server},
      {"app store server error: Apple's server failed to answer", server},
      {"network error: the connection to Apple was lost", lost},
      {"download failed: http 5030 bytes written", "Скачать не удалось. Новая лицензия не запрашивалась. Повторите; если "
                                                   "повторится — напишите нам."},
  };
  for (const auto& [output, message] : cases) {
    const auto e = classify_download_error(output);
    EXPECT_EQ(e.message, message) << output;
    if (message != lost && message != server) continue;
    EXPECT_EQ(e.status, "stop") << output;
    EXPECT_EQ(e.code, "network") << output;
  }
}

TEST(DownloadFailure, LicenceRefinedByThePurchaseAccount) {
  AppleAccount signed_in;
  signed_in.available = true;
  signed_in.dsid = "100";
  signed_in.email_hash = "aa";
  const auto refusal = classify_download_error("license required");
  const auto other_buyer = classify_download_error("purchased by a different account");

  auto same = purchase_refusal_error(refusal, AccountAttribution{std::string("100"), std::nullopt, {}}, signed_in);
  EXPECT_EQ(same.purchase, "same");
  EXPECT_EQ(same.code, "purchase_refused");
  EXPECT_EQ(same.message, "Аккаунт тот же, но Apple не выдала: покупку, вероятно, отменили или приложение сняли.");

  auto other = purchase_refusal_error(other_buyer, AccountAttribution{std::string("200"), std::nullopt, {}}, signed_in);
  EXPECT_EQ(other.purchase, "other");
  EXPECT_EQ(other.code, "purchase_account_mismatch");
  EXPECT_EQ(other.message, other_buyer.message);

  auto by_hash = purchase_refusal_error(refusal, AccountAttribution{std::nullopt, std::string("aa"), {}}, signed_in);
  EXPECT_EQ(by_hash.purchase, "same");

  auto unknown = purchase_refusal_error(refusal, std::nullopt, signed_in);
  EXPECT_EQ(unknown.purchase, "unknown");
  EXPECT_EQ(unknown.code, "purchase_unverified");
  signed_in.available = false;
  EXPECT_EQ(purchase_refusal_error(refusal, AccountAttribution{std::string("100"), {}, {}}, signed_in).purchase,
            "unknown");

  const auto network = classify_download_error("network down");
  EXPECT_EQ(purchase_refusal_error(network, std::nullopt, signed_in).serialize(), network.serialize());
}

TEST(DownloadFailure, RetryOnlyForTheLatestVersionAppleDoesNotDeliver) {
  EXPECT_TRUE(is_store_unavailability(classify_download_error("no longer available"), false));
  EXPECT_FALSE(is_store_unavailability(classify_download_error("no longer available"), true));
  EXPECT_TRUE(is_store_unavailability(classify_download_error("item not found"), false));
  EXPECT_FALSE(is_store_unavailability(classify_download_error("license required"), false));
  EXPECT_FALSE(is_store_unavailability(classify_download_error("something odd"), false));
}

TEST(DownloadFailure, ResultKeysInOrderOptionalOnesOnlyWhenSet) {
  DownloadResult r = download_error("ready", "ok", 5);
  EXPECT_EQ(r.serialize().dump(), R"({"version":null,"status":"ready","message":"ok","bytes":5})");
  r.version = "1.0";
  r.external_version_id = "845";
  r.refusal = "license";
  r.purchase = "same";
  r.code = "c";
  r.version_retry = true;
  r.started = true;
  EXPECT_EQ(r.serialize().dump(),
            R"({"version":"1.0","externalVersionId":"845","status":"ready","message":"ok","bytes":5,)"
            R"("refusal":"license","purchase":"same","code":"c","versionRetry":true,"started":true})");
}

}  // namespace
}  // namespace tamrisk::downloads
