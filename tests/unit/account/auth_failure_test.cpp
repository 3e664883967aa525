// The choice of the message for a failed sign-in, its reason code, and the
// redaction of the transcript a user may copy.
#include <gtest/gtest.h>

#include "account/auth_failure.hpp"
#include "account/test_log.hpp"
#include "support/test_support.hpp"

namespace tamrisk::auth {
namespace {

// Feeds sample client output to classify_failure, passes the resulting message to
// reason_for_message, and checks how transcripts are masked. The reason is looked up from the
// message text, not from the output, so both functions depend on the same wording. Masking is
// tested line by line, then over a whole transcript with its line ends. The tests of
// redact_transcript set HOME first, because the home folder is not among its arguments, while
// redact_line_with_home is handed it directly.
struct ClassifyCase {
  const char* name;
  std::string output;
  const char* starts_with;  // the start of the expected message
  // Empty when the message carries no reason code. Several different messages share this, among
  // them the general refusal and the sign-in that did not start.
  std::optional<std::string> reason;
};

// Credentials count only in the text after the last "error=": a bare "wrong password" gets the
// general message, and "too many" in an earlier part is passed over. Panic is looked for in the
// whole output. Where one text fits two rules, the earlier rule decides: "http 503 invalid
// credentials" is reported as no answer, not as a wrong password.
TEST(SignInFailure, ChoosesTheMessageByTheFirstMatchingRule) {
  const std::vector<ClassifyCase> cases = {
      {"wrong password without error= part", "wrong password", "Apple не подтвердила вход", std::nullopt},
      {"wrong password after error=", "failed: error=\"Wrong Password\"", "Apple не приняла Apple ID",
       "password_wrong"},
      {"-5000 in capitals", "ERROR=Apple Failure -5000", "Apple не приняла Apple ID", "password_wrong"},
      {"only the last error= counts", "error=too many\nerror=invalid credentials", "Apple не приняла Apple ID",
       "password_wrong"},
      {"network before credentials", "error=\"http 503 invalid credentials\"", "Apple не ответила на вход",
       "apple_no_answer"},
      {"panic anywhere wins over a locked tail", "panic: oops\nerror=account locked", "Вход не запустился",
       std::nullopt},
      {"signer failure in the tail", "error=sap signer failed", "Вход не запустился", std::nullopt},
      // The signing runtime that could not be fetched: neither Apple's
      // silence nor a broken installation, whatever the fetch ran into.
      {"the sign-in files could not be downloaded",
       "ipatool: download Unicorn 2.1.4: dial tcp: lookup x: no such host\n"
       "failed to log in: error=\"the sign-in files could not be downloaded\"",
       "Не удалось скачать файлы для входа.", "prepare_failed"},
      {"upstream's own words in the tail", "error=\"load Unicorn: download Unicorn 2.1.4: archive checksum mismatch\"",
       "Не удалось скачать файлы для входа.", "prepare_failed"},
      {"locked", "error=\"this Apple ID has been locked\"", "Apple ответила, что этот Apple ID заблокирован",
       "account_locked"},
      {"apple link", "error=\"visit: https://account.apple.com/x (now)\"", "Apple просит подтвердить",
       std::nullopt},
      {"apple link naming the recovery host", "error=\"see iforgot.apple.com: https://iforgot.apple.com/r\"",
       "Apple просит сбросить пароль", std::nullopt},
      {"a quoted link is no link", "error=\"x: https://account.apple.com/ \"https://evil.example\"",
       "Apple не подтвердила вход", std::nullopt},
      {"a link off Apple's domain", "error=\"visit: https://example.com/apple.com\"", "Apple не подтвердила вход",
       std::nullopt},
      {"rate limit", "error=\"http 429\"", "Apple временно ограничила", "apple_limit"},
      {"code", "error=\"the verification code was not accepted\"", "Apple не приняла код", "code_wrong"},
      {"keyring", "error=\"could not save to the keyring\"", "Вход прошёл, но не удалось сохранить",
       "keychain_failed"},
      {"nothing known", "", "Apple не подтвердила вход", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = classify_failure(c.output);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test, and the message may go on after it.
    EXPECT_EQ(message.rfind(c.starts_with, 0), 0u) << message;
    EXPECT_EQ(reason_for_message(message), c.reason);
  }
}

TEST(SignInFailure, TheKeychainMessageSpeaksOfTheSystemKeyStore) {
  const std::string message = classify_failure("error=keychain");
  EXPECT_NE(message.find("Secret Service"), std::string::npos);
  EXPECT_EQ(message.find("Mac"), std::string::npos);
}

TEST(SignInFailure, ReasonsNeedTheWholeMessage) {
  // A single added space loses the reason, so a caller must look it up before adding anything to
  // the message.
  const std::string credentials = classify_failure("error=incorrect");
  EXPECT_EQ(reason_for_message(credentials + " "), std::nullopt);
  EXPECT_EQ(reason_for_message(""), std::nullopt);
}

// A line is hidden whole only if it is nothing but a phone-like number: "call" in front keeps it,
// and "123" is too short. A mail address keeps its first letter and its domain, and needs a dot in
// the domain.
TEST(SignInRedaction, LinesAreMaskedByTheirContent) {
  test::EnvOverride home("HOME", "/home/ivan");
  // Masked runs show their length: a hardware address in pairs is 12 digits and 5 separators, so
  // 17. Twelve letters without a digit stay, as do seven pairs in a row and a 31-character
  // identifier of lower-case words.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"+7 (999) 123-45-67", "[цифры скрыты]"},
      {"call +7 (999) 123-45-67", "call +7 (999) 123-45-67"},
      {"123", "123"},
      {"ivan@mail.ru", "i***@mail.ru"},
      {"to ivan.petrov@mail.ru, ok", "to i***@mail.ru, ok"},
      {"a @ b and x@localhost", "a @ b and x@localhost"},
      {"token 0123456789abcdef0123456789abcdef01234567 end", "token [40 симв.] end"},
      {"some_long_lower_case_identifier", "some_long_lower_case_identifier"},
      {"open /home/ivan/.cache/x and /home/ivan", "open ~/.cache/x and ~"},
      {"password: ********", "password: ***"},
      // The machine's hardware address, as upstream logs it and in pairs.
      {"DBG guid=0A1B2C3D4E5F mac=0a:1b:2c:3d:4e:5f", "DBG guid=[12 симв.] mac=[17 симв.]"},
      {R"({"level":"debug","guid":"A0B1C2D3E4F5"})", R"({"level":"debug","guid":"[12 симв.]"})"},
      {"hw 0A-1B-2C-3D-4E-5F.", "hw [17 симв.]."},
      {"HTTPSTATUSOK1 and deadbeefcafe and ABCDEFABCDEF", "HTTPSTATUSOK1 and deadbeefcafe and ABCDEFABCDEF"},
      {"at 12:30:45:00:11:22:33", "at 12:30:45:00:11:22:33"},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(redact_transcript(line), want) << line;
}

TEST(SignInRedaction, TranscriptKeepsItsLines) {
  test::EnvOverride home("HOME", "/home/ivan");
  // One asterisk becomes three, just as eight do in the table above, so the length of the password
  // cannot be read off. The carriage return and the final line feed are dropped.
  EXPECT_EQ(redact_transcript("Enter password: *\r\n5551234\nbye\n"), "Enter password: ***\n[цифры скрыты]\nbye");
  EXPECT_EQ(redact_transcript("a\n\nb"), "a\n\nb");
}

// Replacing a home of "/" would turn "/usr/bin" into "~usr/bin". With no home known, paths stay as
// they are.
TEST(SignInRedaction, ARootHomeIsNotReplaced) {
  EXPECT_EQ(test_log::redact_line_with_home("/usr/bin", std::string("/")), "/usr/bin");
  EXPECT_EQ(test_log::redact_line_with_home("/root/x", std::nullopt), "/root/x");
}

}  // namespace
}  // namespace tamrisk::auth
