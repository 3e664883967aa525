// Reading the upstream client's output, and the phrases made from its
// failures: each is held against the application's own reading of the
// bundled client, so that a translated failure lands where it belongs.
#include <gtest/gtest.h>

#include <string>

#include "account/auth_failure.hpp"
#include "downloads/errors.hpp"
#include "downloads/version_checks.hpp"
#include "upstream_text.hpp"

namespace tamrisk::appstore::upstream {
namespace {

TEST(UpstreamText, ReadsTheVersionAndTheCommandsOfTheHelp) {
  const struct {
    const char* text;
    std::optional<std::string> version;
  } cases[] = {
      {"ipatool version 2.2.0\n", "2.2.0"},
      {"ipatool version v2.1.4", "2.1.4"},
      {"ipatool version 10.20", "10.20.0"},
      {"ipatool version dev", std::nullopt},
      {"1.1.4", "1.1.4"},
      {"build 20240101", std::nullopt},
      {"version 1234567.1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto v = parse_version(c.text);
    EXPECT_EQ(v ? std::optional(v->text()) : std::nullopt, c.version) << c.text;
  }
  const char* help =
      "Available Commands:\n  auth                  Authenticate with the App Store\n"
      "  list-versions         List the available versions of an iOS app\n"
      "  get-version-metadata  Retrieves the metadata\n";
  EXPECT_TRUE(lists_command(help, "list-versions"));
  EXPECT_TRUE(lists_command(help, "get-version-metadata"));
  EXPECT_FALSE(lists_command(help, "get-version"));
  EXPECT_FALSE(lists_command("Usage: ipatool list-versions [flags]", "list-versions"));
}

TEST(UpstreamText, TellsItsQuestionsInLogLinesAndBareText) {
  const struct {
    const char* line;
    Prompt prompt;
  } cases[] = {
      {R"({"level":"info","message":"enter password:","time":"2024-05-01T00:00:00Z"})", Prompt::password},
      {R"({"level":"info","message":"enter 2FA code:"})", Prompt::code},
      {R"({"level":"info","message":"enter passphrase to unlock /h/.ipatool (this is separate from your Apple ID password): "})",
       Prompt::passphrase},
      {"enter email: ", Prompt::email},
      {"Enter Apple ID: ", Prompt::email},
      {"  enter password: ***", Prompt::password},
      // Failures that name a password ask nothing.
      {R"({"level":"error","error":"password is required when not running in interactive mode","success":false})",
       Prompt::none},
      {R"({"level":"error","message":"enter password: failed"})", Prompt::none},
      {"password is required", Prompt::none},
      {"[1, 2]", Prompt::none},
  };
  for (const auto& c : cases) EXPECT_EQ(read_line(c.line).prompt, c.prompt) << c.line;

  const Line error = read_line(R"({"level":"error","error":"license is required","success":false})");
  ASSERT_TRUE(error.object);
  EXPECT_EQ(error.error, "license is required");
  EXPECT_EQ(read_line(R"({"level":"fatal","message":"keyring broke"})").error, "keyring broke");
  EXPECT_EQ(read_line("Error: unknown flag: --platform").error, "unknown flag: --platform");
  EXPECT_FALSE(read_line("downloading  42% |####| (1.2/2.9 MB, 1.0 MB/s)").error);
  EXPECT_FALSE(read_line("{\"level\":").object) << "a cut line is no object";
}

TEST(UpstreamText, FindsTheFailureOnTheProgressBarsLine) {
  // Upstream draws its bar before it asks the store: the refusal follows the
  // bar on the same line, after the carriage return that split it off.
  const struct {
    const char* line;
    const char* error;
  } cases[] = {
      {R"(downloading   0% |                    | ( 0/ 1 B) {"level":"error","error":"license is required","success":false})",
       "license is required"},
      {R"(downloading  50% |##########          | (0.5/1.0 MB, 1.0 MB/s) {"level":"error","error":"failed to download file: failed to write file: unexpected EOF","success":false,"time":"2026-09-20T10:00:00Z"})",
       "failed to download file: failed to write file: unexpected EOF"},
      {R"({"level":"error","error":"password token is expired","success":false})", "password token is expired"},
  };
  for (const auto& c : cases) {
    const Line l = read_line(c.line);
    ASSERT_TRUE(l.object) << c.line;
    EXPECT_EQ(l.error, c.error) << c.line;
  }
  // The bar's own braces, a cut object or text after the object are no failure.
  for (const char* line : {"downloading {weird} 10%", R"(downloading 0% {"level":"error","error":"x")",
                           R"({"level":"error","error":"x"} trailing)"})
    EXPECT_FALSE(read_line(line).error) << line;
  // The finished bar is cleared in place: the answer stands after blanks.
  const Line done = read_line(R"(                    {"level":"info","output":"/x.ipa","success":true})");
  ASSERT_TRUE(done.object);
  EXPECT_EQ((*done.object)["output"], "/x.ipa");
}

TEST(UpstreamText, TellsWhenUpstreamPreparesItsSignIn) {
  EXPECT_TRUE(read_line(R"({"level":"info","message":"preparing authentication; the first login may take a few minutes"})")
                  .preparing);
  EXPECT_TRUE(read_line("2:47PM INF preparing authentication; the first login may take a few minutes").preparing);
  EXPECT_TRUE(read_line(kPreparingLine).preparing);
  EXPECT_FALSE(read_line(R"({"level":"error","error":"preparing authentication failed"})").preparing)
      << "a failure prepares nothing";
  EXPECT_FALSE(read_line("enter password: ").preparing);
}

TEST(UpstreamText, SortsFailuresIntoFamilies) {
  const struct {
    const char* text;
    Family family;
  } cases[] = {
      {"failed to get account: failed to get item: The specified item could not be found in the keyring",
       Family::signed_out},
      {"failed to get account: failed to get item: aes.KeyUnwrap(): integrity check failed", Family::keyring},
      {"keychain passphrase is required when not running in interactive mode", Family::keyring},
      {"This Apple ID has been locked for security reasons.", Family::locked},
      {"received unexpected response status code 429 from the App Store", Family::rate_limit},
      {"app 1429000 not found", Family::not_found},
      {"Get \"https://p25-buy.itunes.apple.com\": dial tcp: lookup p25-buy.itunes.apple.com: no such host",
       Family::network},
      {"Get \"https://iosapps.itunes.apple.com/x.ipa\": unexpected EOF", Family::network},
      {"This item was purchased by a different Apple ID.", Family::other_account},
      {"license is required", Family::licence},
      {"platform version lookup returned no results", Family::delisted},
      {"failed to get version metadata: this version is no longer available", Family::version_gone},
      {"the item is temporarily unavailable", Family::temporarily},
      {"invalid verification code", Family::code},
      {"Your Apple ID or password was entered incorrectly.", Family::credentials},
      // Today's upstream (2.4 and newer).
      {"apple returned no usable authentication response (HTTP 200): missing account credentials or unexpected "
       "status; try again later or from another network",
       Family::credentials},
      {"Check the account information you entered and try again.", Family::credentials},
      {"Did you forget your password?", Family::credentials},
      {"sign-in request failed: authentication request failed after 3 attempts (HTTP 204, 204, 204): apple returned "
       "no usable authentication response; try again later or from another network: unexpected response from Apple "
       "(HTTP 204): empty or non-plist body",
       Family::network},
      {"sign-in request failed: authentication request failed after 3 attempts (HTTP 404, 503, 500): apple returned "
       "no usable authentication response; try again later or from another network",
       Family::network},
      {"sign-in request failed: authentication request failed after 3 attempts (HTTP 429, 429, 429): apple rate "
       "limited authentication; try again later: rate limited by Apple (HTTP 429)",
       Family::rate_limit},
      {"apple requested a wait longer than 30s; try again later", Family::rate_limit},
      {"apple did not complete verification; try a fresh 2FA code", Family::code},
      {"2FA code must contain exactly six digits", Family::code},
      {"failed to remove account from keychain: failed to remove item: remove "
       "/home/u/.local/state/ipatool/account: no such file or directory",
       Family::signed_out},
      {"failed to save account in keychain: failed to set item: open /x/account: no such file or directory",
       Family::keyring},
      {"failed to save account in keychain: failed to set item: Object does not exist at path \"/\"",
       Family::keyring},
      {"password token is expired", Family::login},
      // The signing runtime its first sign-in fetches, and could not: the
      // address it names may hold anything, a "429" too.
      {"failed to initialize SAP action signer: create SAP signer: start Apple SAP runtime: create Unicorn engine: "
       "load Unicorn: download Unicorn 2.1.4: Get \"https://release-assets.githubusercontent.com/a?sig=C429a\": dial "
       "tcp: lookup release-assets.githubusercontent.com: no such host",
       Family::sign_in_files},
      {"load Unicorn: download Unicorn 2.1.4: archive checksum mismatch", Family::sign_in_files},
      // Apple's files read out of a restore image by ranges: the server's
      // refusal of those reads is no refusal of the sign-in, a 429 of them
      // is the downloads limited.
      {"failed to initialize SAP action signer: create SAP signer: load Apple SAP assets: resolve macOS 27.0.1 "
       "(26A434) frameworks: open remote image: server returned 503 Service Unavailable without byte-range support",
       Family::sign_in_files},
      {"failed to initialize SAP action signer: create SAP signer: load Apple SAP assets: read macOS 27.0.1 (26A434) "
       "restore image: read remote image range: server returned 500 Internal Server Error",
       Family::sign_in_files},
      {"failed to initialize SAP action signer: create SAP signer: load Apple SAP assets: read macOS 27.0.1 (26A434) "
       "restore image: read remote image range: server returned 429 Too Many Requests",
       Family::sign_in_files_limited},
      {"open remote image: server returned 503 Service Unavailable", Family::sign_in_files},
      {"prepare Apple authentication: load anisette assets: read pinned kernel collection: read remote image range: "
       "server returned 429 Too Many Requests",
       Family::sign_in_files_limited},
      {"start Apple SAP runtime: create Unicorn engine: load Unicorn: dlopen failed", Family::unknown},
      // Apple's server failing, at the store's answer or at the package.
      {"failed to send http request: unexpected response from Apple (HTTP 500): empty or non-plist body",
       Family::server},
      {"unexpected download response status: 503", Family::server},
      {"app not found", Family::not_found},
      {"something new", Family::unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(family_of(c.text), c.family) << c.text;
}

// The application's reading of a failed sign-in's output that ends as the
// bundled client ends it.
std::string sign_in_message(const std::string& reason) {
  return auth::classify_failure("Enter password:\nfailed to log in: error=\"" + reason + "\"");
}

TEST(UpstreamText, SignInFailuresReachTheirMessages) {
  const auto reason_of = [](const std::string& reason) { return auth::reason_for_message(sign_in_message(reason)); };
  EXPECT_EQ(reason_of(login_reason(Family::credentials, false, "")), "password_wrong");
  // After a code was typed, Apple's refusal of the password is the code's.
  EXPECT_EQ(reason_of(login_reason(Family::credentials, true, "")), "code_wrong");
  EXPECT_EQ(reason_of(login_reason(Family::code, false, "")), "code_wrong");
  EXPECT_EQ(reason_of(login_reason(Family::locked, false, "")), "account_locked");
  EXPECT_EQ(reason_of(login_reason(Family::rate_limit, false, "")), "apple_limit");
  EXPECT_EQ(reason_of(login_reason(Family::network, true, "")), "apple_no_answer");
  EXPECT_EQ(reason_of(login_reason(Family::keyring, false, "")), "keychain_failed");
  EXPECT_EQ(reason_of(login_reason(Family::sign_in_files, false, "")), "prepare_failed");
  EXPECT_EQ(reason_of(login_reason(Family::sign_in_files_limited, false, "")), "prepare_failed");
  EXPECT_NE(sign_in_message(login_reason(Family::sign_in_files_limited, false, "")).find("ограничила скачивание"),
            std::string::npos);
  EXPECT_EQ(reason_of(login_reason(Family::server, false, "")), "apple_no_answer");
  // Apple's refusals as today's upstream words them are a wrong password; no
  // answer after its retries stays no answer, whatever statuses it met.
  const struct {
    const char* said;
    const char* reason;
  } today[] = {
      {"apple returned no usable authentication response (HTTP 200): missing account credentials or unexpected "
       "status; try again later or from another network",
       "password_wrong"},
      {"Check the account information you entered and try again.", "password_wrong"},
      {"Did you forget your password?", "password_wrong"},
      {"authentication request failed after 3 attempts (HTTP 204, 204, 204): apple returned no usable "
       "authentication response; try again later or from another network",
       "apple_no_answer"},
      {"authentication request failed after 3 attempts (HTTP 404, 502, 503): apple returned no usable "
       "authentication response; try again later or from another network",
       "apple_no_answer"},
      {"rate limited by Apple (HTTP 429)", "apple_limit"},
      {"apple did not complete verification; try a fresh 2FA code", "code_wrong"},
      {"2FA code must contain exactly six digits", "code_wrong"},
  };
  for (const auto& t : today) EXPECT_EQ(reason_of(login_reason(family_of(t.said), false, t.said)), t.reason) << t.said;
  // What is not known goes on as upstream said it, for the application's own
  // rules: an Apple link asks to confirm the Apple ID.
  const std::string link = "Sign in to confirm: https://account.apple.com/ (then try again)";
  EXPECT_NE(sign_in_message(login_reason(Family::unknown, false, link)).find(auth::kAccountHost), std::string::npos);
  // Nothing upstream says can end the sign-in's reason early or read as a password refusal.
  EXPECT_EQ(reported("x error=\"wrong password\" y"), "x error:'wrong password' y");
  EXPECT_EQ(reason_of(login_reason(Family::unknown, false, "")), std::nullopt);
}

// Only a sign-in that Apple answered got past upstream's preparation; a
// failure of the preparation's downloads did not, whatever they met.
TEST(UpstreamText, TellsASignInThatGotPastThePreparation) {
  const struct {
    const char* said;
    bool past;
  } cases[] = {
      {"apple returned no usable authentication response (HTTP 200): missing account credentials or unexpected "
       "status; try again later or from another network",
       true},
      {"This Apple ID has been locked for security reasons. Visit iForgot to reset your account.", true},
      {"apple did not complete verification; try a fresh 2FA code", true},
      {"sign-in request failed: authentication request failed after 3 attempts (HTTP 429, 429, 429): apple rate "
       "limited authentication; try again later: rate limited by Apple (HTTP 429)",
       true},
      {"sign-in request failed: authentication request failed after 3 attempts (HTTP 503, 503, 503): apple returned "
       "no usable authentication response; try again later or from another network",
       true},
      {"failed to initialize SAP action signer: create SAP signer: load Apple SAP assets: read macOS 27.0.1 (26A434) "
       "restore image: read remote image range: server returned 429 Too Many Requests",
       false},
      {"failed to initialize SAP action signer: create SAP signer: load Apple SAP assets: resolve macOS 27.0.1 "
       "(26A434) frameworks: open remote image: server returned 503 Service Unavailable without byte-range support",
       false},
      {"failed to initialize SAP action signer: create SAP signer: start Apple SAP runtime: create Unicorn engine: "
       "load Unicorn: download Unicorn 2.1.4: Get \"https://x/a?sig=C429a\": dial tcp: lookup x: no such host",
       false},
      {"failed to initialize SAP action signer: create SAP signer: fetch SAP certificate: send SAP request: Get "
       "\"https://s.mzstatic.com/sap/setupCert.plist\": unexpected EOF",
       false},
      {"failed to get bag: received unexpected status code: 429", false},
      {"too many requests (http 429)", false},
      {"something new", false},
  };
  for (const auto& c : cases) EXPECT_EQ(past_preparation(c.said), c.past) << c.said;
}

TEST(UpstreamText, DownloadAndCheckFailuresReachTheirVerdicts) {
  const struct {
    Family family;
    const char* download_code;  // nullptr: a licence refusal
    std::string_view check;     // "" for unknown
  } cases[] = {
      {Family::signed_out, "apple_login", "apple_login"},
      {Family::keyring, "apple_login", "apple_login"},
      {Family::login, "apple_login", "apple_login"},
      {Family::rate_limit, "apple_rate_limit", "rate"},
      {Family::sign_in_files_limited, "apple_rate_limit", "rate"},
      {Family::network, "network", "network"},
      {Family::server, "network", "network"},
      {Family::licence, nullptr, "unavailable"},
      {Family::other_account, nullptr, "unavailable"},
      {Family::delisted, "app_delisted", ""},
      {Family::version_gone, "version_unavailable", ""},
      {Family::temporarily, "apple_unavailable", ""},
      {Family::not_found, "app_not_available", ""},
      {Family::unknown, "download_failed", ""},
  };
  for (const auto& c : cases) {
    const auto d = downloads::classify_download_error(download_phrase(c.family, "raw text"));
    if (c.download_code == nullptr) {
      EXPECT_EQ(d.refusal, "license") << static_cast<int>(c.family);
    } else {
      EXPECT_EQ(d.code, c.download_code) << static_cast<int>(c.family);
    }
    const Json line = {{"error", check_phrase(c.family, "raw text")}, {"success", false}};
    const auto v = downloads::parse_version_list(false, line.dump() + "\n");
    const std::string_view got = v.kind == downloads::CheckVerdict::Kind::stop          ? v.stop.code
                                 : v.kind == downloads::CheckVerdict::Kind::unavailable ? "unavailable"
                                                                                        : "";
    EXPECT_EQ(got, c.check) << static_cast<int>(c.family);
  }
  // Apple's server failing stops as a lost connection does, in its own words.
  EXPECT_EQ(downloads::classify_download_error(download_phrase(Family::server, "")).message.rfind("Сервер Apple", 0), 0u);
  const Json failed = {{"error", check_phrase(Family::server, "")}};
  EXPECT_EQ(downloads::parse_version_list(false, failed.dump()).stop, downloads::check_stops::kAppleServer);
  const Json gone = {{"error", check_phrase(Family::version_gone, "")}};
  EXPECT_EQ(downloads::parse_version_check(false, gone.dump()).verdict, downloads::CheckVerdict::unavailable());
}

TEST(UpstreamText, RewritesTheAnswersIntoTheFieldsTheApplicationReads) {
  // Upstream names the e-mail and the name; a DSID or a storefront only where it prints them.
  const Json info = {{"level", "info"}, {"name", "Anna"}, {"email", "anna@example.com"}, {"success", true}};
  EXPECT_EQ(account_answer(info), (Json{{"email", "anna@example.com"}, {"name", "Anna"}, {"success", true}}));
  const Json richer = {{"email", "a@b.c"}, {"dsPersonId", 1234567}, {"storefront", "143469-16,32"}};
  EXPECT_EQ(account_answer(richer), (Json{{"directoryServicesIdentifier", "1234567"},
                                          {"email", "a@b.c"},
                                          {"storeFront", "143469-16,32"},
                                          {"success", true}}));
  EXPECT_TRUE(account_answer(Json{{"name", "x"}}).is_null());

  const Json versions = {{"externalVersionIdentifiers", {"845", 846, -1, "12a", nullptr}}, {"bundleID", "com.x"}};
  EXPECT_EQ(versions_answer(versions),
            (Json{{"bundleID", "com.x"}, {"externalVersionIdentifiers", {"845", "846"}}, {"success", true}}));
  EXPECT_TRUE(versions_answer(Json{{"externalVersionIdentifiers", "845"}}).is_null());
  EXPECT_EQ(metadata_answer(Json{{"displayVersion", "1.0"}, {"releaseDate", "2024"}}, "0845"),
            (Json{{"displayVersion", "1.0"}, {"externalVersionID", "0845"}, {"success", true}}));
}

}  // namespace
}  // namespace tamrisk::appstore::upstream
