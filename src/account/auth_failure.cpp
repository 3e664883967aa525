/*
 * Maps a failed sign-in's output to one user message by searching lowercased text for known
 * fragments, where the first matching rule wins. The rules' order therefore carries meaning:
 * narrow fragments stand before broader ones that would also match. The reason code is found
 * afterwards from the finished message itself, so classification and code lookup share the same
 * string constants. Independently of both, the transcript is redacted line by line before it can
 * be shown as diagnostics.
 */
#include "account/auth_failure.hpp"

#include <array>
#include <initializer_list>

#include "account/test_log.hpp"
#include "util/text.hpp"

namespace tamrisk::auth {
namespace {

const std::string kCredentials =
    "Apple не приняла Apple ID или пароль. Проверьте адрес и раскладку клавиатуры.";
const std::string kLaunch =
    "Вход не запустился на этом компьютере: защита системы не дала подготовить подпись запросов Apple. "
    "Переустановите программу; если не поможет — напишите нам.";
const std::string kLocked = "Apple ответила, что этот Apple ID заблокирован. Если пароль верный, разблокируйте аккаунт на " +
                            std::string(kRecoveryHost) +
                            " или в настройках iPhone, затем войдите снова. Не повторяйте вход много раз подряд.";
const std::string kReset = "Apple просит сбросить пароль или разблокировать Apple ID. Сделайте это на " +
                           std::string(kRecoveryHost) +
                           " или в настройках iPhone, затем войдите снова. Не повторяйте вход много раз подряд.";
const std::string kConfirm = "Apple просит подтвердить Apple ID. Войдите в него на " + std::string(kAccountHost) +
                             " или в настройках iPhone, выполните то, что попросит Apple, и попробуйте снова.";
const std::string kLimit = "Apple временно ограничила попытки входа. Подождите 15–30 минут и попробуйте один раз.";
const std::string kNoAnswer =
    "Apple не ответила на вход. Выключите VPN или прокси либо подключитесь к другой сети (например, раздайте "
    "интернет с телефона) и попробуйте ещё раз.";
const std::string kCode =
    "Apple не приняла код подтверждения. Запросите новый код на доверенном устройстве и попробуйте снова.";
// The sign-in is kept in the system's key store (Secret Service) here.
const std::string kKeychain =
    "Вход прошёл, но не удалось сохранить его в системном хранилище ключей (Secret Service). Разрешите доступ, "
    "когда система спросит, и попробуйте снова.";
// The client fetches the files that sign its requests at the first sign-in;
// a fetch that fails is neither Apple's silence nor a broken installation.
const std::string kSignInFiles =
    "Не удалось скачать файлы для входа. Проверьте подключение к интернету, выключите VPN или прокси и "
    "попробуйте ещё раз.";
// The same downloads refused for now by the server that serves them (HTTP 429).
const std::string kSignInFilesLimited =
    "Не удалось скачать файлы для входа: Apple временно ограничила скачивание. Подождите 15–30 минут и попробуйте "
    "ещё раз.";
const std::string kUnconfirmed =
    "Apple не подтвердила вход. Проверьте пароль и код. Если на устройстве появился запрос, подтвердите его и "
    "попробуйте снова.";

// Plain substring search without word borders, so a short needle such as "tls" also matches inside
// longer words.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

}  // namespace

bool has_apple_url(std::string_view text) {
  const auto at = text.find(": https://");
  if (at == std::string_view::npos) return false;
  // Skips the colon and the space, so the link starts at "https". It runs to the next closing
  // parenthesis, or to the end of the text when there is none.
  const auto start = at + 2;
  const auto close = text.find(')', start);
  const auto link = text.substr(start, close == std::string_view::npos ? std::string_view::npos : close - start);
  // The domain must lie inside the link, not merely somewhere in the text. A quoted address
  // anywhere makes the answer false: Go's HTTP errors print the requested URL in quotes, and such
  // a failed request is not a link for the user to open.
  return link.find(kAppleDomain) != std::string_view::npos && text.find("\"https://") == std::string_view::npos;
}

std::string classify_failure(std::string_view cleaned) {
  const std::string output = util::ascii_lower(cleaned);
  // The last "error=" starts the part that most rules read, so earlier log lines do not decide the
  // message. Without the marker the tail is empty: then just the crash rule can match, and
  // anything else ends as the unconfirmed message.
  const auto marker = output.rfind("error=");
  const std::string_view tail =
      marker == std::string::npos ? std::string_view{} : std::string_view(output).substr(marker);

  if (contains_any(tail, {"apple failure -5000"})) return kCredentials;
  // This rule reads the whole output, since a Go crash dump need not follow an "error=" marker.
  if (contains_any(output, {"goroutine ", "sigtrap", "panic:", "signal arrived", "translator buffer"})) return kLaunch;
  if (contains_any(tail, {"apple limits these downloads"})) return kSignInFilesLimited;
  // Must stand before the next rule: "download unicorn" also contains "unicorn", and a failed
  // download would otherwise be reported as a broken installation.
  if (contains_any(tail, {"sign-in files could not be downloaded", "download unicorn"})) return kSignInFiles;
  if (contains_any(tail, {"unicorn", "sap signer", "sap runtime", "dlopen", "code signature"})) return kLaunch;
  if (contains_any(tail, {"account is disabled", "account disabled", "account locked", "is locked", "been locked"}))
    return kLocked;
  // The recovery host lies within the Apple domain too, so this test has to come before the
  // general link rule, which would turn a password reset into a plain request to confirm the
  // account.
  if (tail.find(kRecoveryHost) != std::string_view::npos && has_apple_url(tail)) return kReset;
  if (has_apple_url(tail)) return kConfirm;
  // Checked before the network rule, so a tail with both "429" and "connection" is reported as a
  // limit on attempts.
  if (contains_any(tail, {"429", "too many", "rate limit"})) return kLimit;
  if (contains_any(tail, {"no usable authentication response", "unexpected response from apple", "http 204",
                          "http 301", "http 503", "network", "timeout", "no such host", "connection", "dial tcp",
                          "tls"}))
    return kNoAnswer;
  if (contains_any(tail, {"invalid credentials", "incorrect", "bad login", "wrong password", "invalid apple id"}))
    return kCredentials;
  if (contains_any(tail, {"2fa", "verification code", "auth code", "security code"})) return kCode;
  if (contains_any(tail, {"keychain", "keyring"})) return kKeychain;
  // Reached when no fragment is known, including empty output.
  return kUnconfirmed;
}

std::optional<std::string> reason_for_message(std::string_view message) {
  // The table points at the message constants, so rewording one keeps its code. The launch, reset,
  // confirm and unconfirmed messages have no entry and give no code.
  static const std::array<std::pair<const std::string*, const char*>, 8> table = {{
      {&kCredentials, "password_wrong"},
      {&kCode, "code_wrong"},
      {&kLimit, "apple_limit"},
      {&kLocked, "account_locked"},
      {&kNoAnswer, "apple_no_answer"},
      {&kKeychain, "keychain_failed"},
      {&kSignInFiles, "prepare_failed"},
      {&kSignInFilesLimited, "prepare_failed"},
  }};
  for (const auto& [text, code] : table)
    if (message == *text) return std::string(code);
  return std::nullopt;
}

std::string mask_digit_line(std::string_view line) {
  std::size_t digits = 0;
  bool only_number = true;
  for (char c : line) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c != ' ' && c != '+' && c != '-' && c != '(' && c != ')' && c != '\r' && c != '\t') {
      only_number = false;
    }
  }
  // Both conditions are needed: "+1 (555) 01-23" has eight digits and no other text, so it is
  // hidden. "12-3" has too few digits, and "code 123456" contains letters; both go on to
  // redact_line.
  if (digits >= 4 && only_number) return "[цифры скрыты]";
  return test_log::redact_line(line);
}

std::string redact_transcript(std::string_view transcript) {
  std::string starless;
  starless.reserve(transcript.size());
  for (std::size_t i = 0; i < transcript.size();) {
    if (transcript[i] == '*') {
      while (i < transcript.size() && transcript[i] == '*') ++i;
      // A run of any length becomes three stars, so the number of echoed stars does not reveal how
      // long the typed secret was.
      starless.append("***");
    } else {
      starless.push_back(transcript[i++]);
    }
  }
  std::string out;
  out.reserve(starless.size());
  // The lines are views into starless, which must stay unchanged until the loop ends.
  std::string_view rest = starless;
  bool first = true;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Removes the carriage return of a CRLF line end. A last line without a line feed keeps its
    // own.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The separator goes before each line except the first, so a final line feed is not
    // reproduced: "a\n\nb\n" is split into "a", an empty line and "b". A flag is used because
    // testing whether out is empty would lose the break after a leading empty line.
    if (!first) out.push_back('\n');
    first = false;
    out.append(mask_digit_line(line));
  }
  return out;
}

}  // namespace tamrisk::auth
