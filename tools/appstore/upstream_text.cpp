/*
 * Turns what the upstream client prints into facts, then into the lines the application reads.
 * read_line gives an object, a question or an error text from each line; family_of sorts an error
 * text into a Family, and login_reason, download_phrase and check_phrase word that Family, falling
 * back on upstream's text as cleaned by reported. Printed objects go through the answer builders,
 * which copy known fields into a new object and give JSON null when the needed one is missing. No
 * state is kept between calls. The order of the tests matters instead: the first match wins.
 */
#include "upstream_text.hpp"

#include <algorithm>
#include <initializer_list>

#include "cli.hpp"
#include "downloads/version_checks.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace tamrisk::appstore::upstream {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The search is case-sensitive and the needles are in lower case, so callers pass text that is
// already lowered.
bool has_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return text.find(n) != text.npos; });
}

// "429" standing alone, not inside a longer number (an App Store ID holds digits too).
bool names_429(std::string_view text) {
  // The search goes on after a rejected hit: in "app 14290: http 429" the first 429 has digits
  // around it and the second one counts.
  for (auto at = text.find("429"); at != text.npos; at = text.find("429", at + 1)) {
    const bool before = at > 0 && is_digit(text[at - 1]);
    const bool after = at + 3 < text.size() && is_digit(text[at + 3]);
    if (!before && !after) return true;
  }
  return false;
}

// The result is a view into the caller's text, so it must not outlive it. CR and LF are not
// trimmed.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Keys are tried in the order given, and one that holds something other than a string is passed
// over for the next. The pointer leads into the object and is good only while that object lives
// unchanged.
const std::string* text_member(const Json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) return &it->get_ref<const std::string&>();
  }
  return nullptr;
}

// A decimal id given as a text of digits or as a non-negative integer.
std::optional<std::string> decimal_id(const Json& v) {
  std::string text;
  if (v.is_string()) {
    text = v.get<std::string>();
  } else if (v.is_number_unsigned()) {
    // The unsigned value is read as such because one above the signed 64-bit maximum would not
    // survive the signed branch below.
    text = std::to_string(v.get<std::uint64_t>());
  } else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    text = std::to_string(v.get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  // Twenty digits are what the largest unsigned 64-bit number needs. A text is only checked, not
  // converted, so its leading zeros stay.
  if (text.empty() || text.size() > 20 || !std::all_of(text.begin(), text.end(), is_digit)) return std::nullopt;
  return text;
}

// Several families share one of these phrases in kPhrases, so changing a phrase here changes it
// for all of them.
constexpr const char* kNotSignedIn = "not logged in: sign in to the App Store again";
constexpr const char* kDropped = "network error: the connection to Apple was lost";
constexpr const char* kServerFailed = "app store server error: Apple's server failed to answer";
constexpr const char* kRateLimit = "too many requests (http 429)";
constexpr const char* kGone = "this version is no longer available";

}  // namespace

std::string Version::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// Takes the first run of two or three dotted numbers. A lone number is passed over, and a missing
// patch counts as 0: "build 7, v2.4" gives 2.4.0.
std::optional<Version> parse_version(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A start is tried only at the head of a number, not inside one or after a dot; otherwise
    // "1.2.3" could also be read from its middle.
    if (!is_digit(text[i]) || (i > 0 && (is_digit(text[i - 1]) || text[i - 1] == '.'))) continue;
    int parts[3] = {0, 0, 0};
    int count = 0;
    std::size_t j = i;
    while (count < 3 && j < text.size() && is_digit(text[j])) {
      int value = 0;
      std::size_t digits = 0;
      while (j < text.size() && is_digit(text[j])) {
        // Six digits keep the value well inside an int. A longer group ends the whole search with
        // no version, not just this start.
        if (++digits > 6) return std::nullopt;
        value = value * 10 + (text[j++] - '0');
      }
      parts[count++] = value;
      // The dot is stepped over only when a digit follows, so the full stop in "version 2.4." does
      // not count as a further part.
      if (j + 1 < text.size() && text[j] == '.' && is_digit(text[j + 1])) ++j;
      else break;
    }
    if (count >= 2) return Version{parts[0], parts[1], parts[2]};
  }
  return std::nullopt;
}

// The command must be the first word of a line and must end there: "list-versions" does not count
// as "list", and a mention in a description does not count either.
bool lists_command(std::string_view help, std::string_view command) {
  std::size_t start = 0;
  while (start < help.size()) {
    std::size_t end = help.find('\n', start);
    if (end == help.npos) end = help.size();
    const std::string_view line = trim_ascii(help.substr(start, end - start));
    if (line.substr(0, command.size()) == command &&
        (line.size() == command.size() || line[command.size()] == ' ' || line[command.size()] == '\t'))
      return true;
    start = end + 1;
  }
  return false;
}

// The order settles texts that name several things: "Enter the password for your Apple ID" is a
// password question. Taking it for the e-mail would also matter for secrecy, since only what is
// typed at the e-mail question goes unmasked in a run's outcome.
Prompt prompt_in(std::string_view text) {
  const std::string lower = util::ascii_lower(trim_ascii(text.substr(0, 1024)));
  if (lower.rfind("enter", 0) != 0) return Prompt::none;
  if (lower.find("passphrase") != lower.npos) return Prompt::passphrase;
  if (has_any(lower, {"2fa", "code"})) return Prompt::code;
  if (lower.find("password") != lower.npos) return Prompt::password;
  if (has_any(lower, {"email", "e-mail", "apple id"})) return Prompt::email;
  return Prompt::none;
}

namespace {

// The JSON object a line holds: the whole line, or its end after a progress
// bar (upstream draws the bar before it asks the store, so a refusal comes on
// the bar's own line, after a carriage return and the bar's text).
constexpr int kMaxObjectStarts = 8;

// Starts are tried from the left, so the outer object is found before one nested in it. Text that
// does not end in a brace is turned away without parsing.
std::optional<Json> object_in(std::string_view t) {
  if (t.empty() || t.back() != '}') return std::nullopt;
  int tries = 0;
  // Skipped braces count as tries too, which bounds the work on a line full of them.
  for (auto at = t.find('{'); at != t.npos && tries < kMaxObjectStarts; at = t.find('{', at + 1), ++tries) {
    // Behind other text only a brace followed by a quote is worth parsing. At the very start of
    // the line any brace is, so "{}" or "{ " is accepted there.
    if (at > 0 && t.substr(at, 2) != "{\"") continue;
    if (auto v = util::parse_json(t.substr(at)); v && v->is_object()) return std::move(*v);
  }
  return std::nullopt;
}

// kPreparingLine holds these words as well, so the bundled client's own notice passes this test.
bool says_preparing(std::string_view text) {
  return util::ascii_lower(text.substr(0, 1024)).find("preparing authentication") != std::string::npos;
}

}  // namespace

Line read_line(std::string_view text) {
  Line line;
  const std::string_view t = trim_ascii(text.substr(0, kMaxLine));
  if (auto v = object_in(t)) {
    const Json& o = *v;
    const std::string* level = text_member(o, {"level"});
    // Only these levels turn "message" into an error; a text in "error" is taken as one at any
    // level.
    const bool error_level = level != nullptr && (*level == "error" || *level == "fatal" || *level == "panic");
    if (const std::string* e = text_member(o, {"error"})) line.error = *e;
    else if (error_level) {
      if (const std::string* m = text_member(o, {"message"})) line.error = *m;
    }
    // A failure's message is not read as a question, so an error that happens to start with
    // "enter" does not cause an answer to be typed.
    if (!error_level) {
      if (const std::string* m = text_member(o, {"message"})) {
        line.prompt = prompt_in(*m);
        line.preparing = says_preparing(*m);
      }
    }
    // The move comes last: o, level and the message pointers all look into *v, and what they gave
    // has been copied by now.
    line.object = std::move(*v);
    return line;
  }
  line.prompt = prompt_in(t);
  line.preparing = says_preparing(t);
  const std::string lower = util::ascii_lower(t.substr(0, 16));
  if (lower.rfind("error:", 0) == 0) line.error = std::string(trim_ascii(t.substr(6)));
  return line;
}

namespace {

// Upstream prepares a sign-in before it sends it: it makes the signer of its
// requests (Apple's files read out of a restore image by HTTP ranges, the
// Unicorn runtime) and, in later releases, the device's identity. A failure
// there is wrapped in the name of that step.
bool in_preparation(std::string_view e) {
  // Naming the step is not enough for family_of, which also wants a sign of a failed download.
  // "unicorn: bad state" therefore goes on to the later rules.
  return has_any(e, {"sap action signer", "sap signer", "apple sap", "sap runtime", "unicorn", "remote image",
                     "prepare apple authentication", "anisette"});
}

// A download of the preparation that failed: its address unknown, the
// connection lost, the server's refusal, a damaged download.
bool preparation_download(std::string_view e) {
  return has_any(e, {"download", "remote image", "remote range", "server returned", "fetch", "dial tcp",
                     "no such host", "timeout", "timed out", "connection", "unexpected eof", "tls"});
}

// The server's own "429" (a fetched address may hold those digits too).
bool says_too_many(std::string_view e) {
  // Stricter than names_429, which accepts a bare 429: a fetch whose address contains "/429/"
  // stays sign_in_files and does not become sign_in_files_limited.
  return has_any(e, {"returned 429", "http 429", "status 429", "status code 429", "status code: 429", "429 too many",
                     "too many requests"});
}

}  // namespace

// Many texts fit several rules, so the narrow rules stand before the broad ones and moving one
// changes results.
Family family_of(std::string_view error) {
  const std::string e = util::ascii_lower(error.substr(0, kMaxLine));
  // The first sign-in fetches the files that sign it; a failed fetch names
  // the address it came from, which may hold anything (429 included).
  if (in_preparation(e) && preparation_download(e))
    return says_too_many(e) ? Family::sign_in_files_limited : Family::sign_in_files;
  // Must precede the keyring rule: "item could not be found in the keychain" means no account is
  // stored, not that the keyring is broken.
  if (has_any(e, {"keyring", "keychain"}) && has_any(e, {"not found", "could not be found"})) return Family::signed_out;
  // Upstream's file keyring asked to remove an account it never stored.
  if (e.find("failed to remove") != e.npos && e.find("no such file or directory") != e.npos) return Family::signed_out;
  if (has_any(e, {"keyring", "keychain", "passphrase", "secret service", "org.freedesktop.secrets",
                  "integrity check", "object does not exist at path"}))
    return Family::keyring;
  if (has_any(e, {"account is disabled", "account disabled", "account locked", "is locked", "been locked"}))
    return Family::locked;
  // The bare number is good enough here because failed preparation downloads, with their
  // addresses, have already been taken out above.
  if (names_429(e) || has_any(e, {"too many", "rate limit", "requested a wait"})) return Family::rate_limit;
  // Apple's refusals of the Apple ID or the password: its own words pass
  // through, and an answer without an account (HTTP 200) is what Apple gives
  // a wrong password today. They come before the network rule: upstream adds
  // "try again later or from another network" to the last one.
  if (has_any(e, {"no usable authentication response (http 200)", "check the account information you entered",
                  "did you forget your password"}))
    return Family::credentials;
  // Comes before the network rule, whose short words such as "connection" or "eof" can also occur
  // in a server failure.
  if (downloads::reports_server_error(e)) return Family::server;
  // The answer with HTTP 200 was taken as credentials above, so "no usable authentication
  // response" here means one with another status or none.
  if (has_any(e, {"dial tcp", "no such host", "timeout", "timed out", "connection", "tls", "eof", "network",
                  "broken pipe", "unexpected response", "no usable authentication response"}))
    return Family::network;
  if (has_any(e, {"purchased by a different", "bought by a different", "redownload unavailable"}))
    return Family::other_account;
  if (has_any(e, {"license is required", "license required", "not purchased", "no license"})) return Family::licence;
  if (e.find("platform version lookup returned no") != e.npos) return Family::delisted;
  if (e.find("no longer available") != e.npos) return Family::version_gone;
  if (e.find("temporarily unavailable") != e.npos) return Family::temporarily;
  // Before the credentials rule, so that "incorrect verification code" is about the code although
  // it also holds "incorrect".
  if (has_any(e, {"2fa", "auth code", "verification code", "security code", "two-factor", "complete verification"}))
    return Family::code;
  // Before the login rule, since "failed to authenticate: invalid credentials" holds words of both
  // and the refusal says more.
  if (has_any(e, {"invalid credentials", "incorrect", "bad login", "badlogin", "wrong password", "invalid apple id",
                  "-5000"}))
    return Family::credentials;
  if (has_any(e, {"password token", "token expired", "token is expired", "not logged", "authenticate", "sign in",
                  "log in again"}))
    return Family::login;
  // The vaguest words come last; "not found" in a keyring error, for example, has been dealt with
  // by then.
  if (has_any(e, {"not found", "not available", "item is unavailable", "response has no package"}))
    return Family::not_found;
  return Family::unknown;
}

bool past_preparation(std::string_view error) {
  const std::string e = util::ascii_lower(error.substr(0, kMaxLine));
  // Tested first because a preparation failure can hold words of the families below, which would
  // wrongly make it look like Apple's answer.
  if (in_preparation(e)) return false;
  // These three families are Apple's verdict on the account, so the request must have reached it.
  // Others, such as network, can arise on either side and need the wording below: "sign-in request
  // failed: timeout" is past the preparation, a plain "timeout" is not.
  switch (family_of(error)) {
    case Family::credentials:
    case Family::code:
    case Family::locked:
      return true;
    default:
      break;
  }
  // The sign-in request was sent: only a prepared upstream sends it.
  return has_any(e, {"sign-in request failed", "verification request failed", "authentication request failed",
                     "authentication response", "rate limited authentication", "authentication machine action",
                     "authentication redirect"});
}

std::string reported(std::string_view raw) {
  // The bytes are cut before decoding because the cut can split a UTF-8 character; the shorter
  // printable limit is applied after.
  std::string text = util::take_printable(util::utf8_lossy(raw.substr(0, kMaxLine)), kMaxReported);
  // "error=" introduces the reason of a failed sign-in, so upstream's own must not be mistaken for
  // it: error="bad" becomes error:'bad'. Each replacement keeps the length and removes the match,
  // so the loop ends.
  for (auto at = text.find("error="); at != text.npos; at = text.find("error=", at)) text[at + 5] = ':';
  for (auto& c : text)
    if (c == '"') c = '\'';
  return std::string(trim_ascii(text));
}

std::string login_reason(Family family, bool code_sent, std::string_view raw) {
  switch (family) {
    case Family::credentials:
      // Without a code typed beforehand, the same refusal is put down to the password.
      return code_sent ? cli::kWrongCode : cli::kWrongPassword;
    case Family::code:
      return cli::kWrongCode;
    case Family::locked:
      return cli::kLoginLocked;
    case Family::rate_limit:
      return cli::kLoginRateLimit;
    case Family::network:
    case Family::server:
      return cli::kLoginNoAnswer;
    case Family::sign_in_files:
      return cli::kLoginSignInFiles;
    case Family::sign_in_files_limited:
      return cli::kLoginSignInFilesLimited;
    case Family::signed_out:
    case Family::keyring:
      return cli::kLoginKeyring;
    default:
      break;
  }
  // Reached by families without a fixed reason here, such as login, not_found or unknown. The
  // result is never empty, so a reason always follows.
  std::string text = reported(raw);
  return text.empty() ? "ipatool ended without an answer" : text;
}

namespace {

// The phrase each failure becomes in a download's output and in a version
// question's error; none: upstream's own text goes on.
struct Phrases {
  Family family;
  // Must not be null: download_phrase makes a string of it without a test.
  const char* download;
  // May be null, which makes check_phrase pass on upstream's text.
  const char* check;
};
// The families unknown and sign_in_files have no row, so their text is passed on. A version
// question words other_account and licence alike, while a download tells them apart.
constexpr Phrases kPhrases[] = {
    {Family::signed_out, kNotSignedIn, cli::kSignedOut},
    {Family::keyring, kNotSignedIn, kNotSignedIn},
    {Family::locked, kNotSignedIn, kNotSignedIn},
    {Family::code, kNotSignedIn, kNotSignedIn},
    {Family::credentials, kNotSignedIn, kNotSignedIn},
    {Family::login, kNotSignedIn, kNotSignedIn},
    {Family::rate_limit, kRateLimit, kRateLimit},
    {Family::sign_in_files_limited, kRateLimit, kRateLimit},
    {Family::server, kServerFailed, kServerFailed},
    {Family::network, kDropped, kDropped},
    {Family::other_account, "redownload unavailable: the app was purchased by a different Apple ID",
     "license is required"},
    {Family::licence, "license required: this app has not been purchased with this account", "license is required"},
    {Family::delisted, "platform version lookup returned no results", nullptr},
    {Family::version_gone, kGone, kGone},
    {Family::temporarily, "the item is temporarily unavailable", nullptr},
    {Family::not_found, "item not found", nullptr},
};

// Null when the family has no row; otherwise a pointer into the constant table, which needs no
// freeing.
const Phrases* phrases_of(Family family) {
  for (const auto& p : kPhrases)
    if (p.family == family) return &p;
  return nullptr;
}

}  // namespace

std::string download_phrase(Family family, std::string_view raw) {
  if (const Phrases* p = phrases_of(family)) return p->download;
  std::string text = reported(raw);
  return "download failed: " + (text.empty() ? std::string("ipatool ended without an answer") : text);
}

std::string check_phrase(Family family, std::string_view raw) {
  // A missing row and a row without a check phrase end alike: for delisted, the user of the answer
  // gets upstream's own words.
  if (const Phrases* p = phrases_of(family); p != nullptr && p->check != nullptr) return p->check;
  std::string text = reported(raw);
  return text.empty() ? std::string("ipatool ended without an answer") : text;
}

Json account_answer(const Json& object) {
  const std::string* email = text_member(object, {"email"});
  if (email == nullptr) return nullptr;
  Json out = Json::object();
  // The names are tried in order and the first usable id wins; an empty or negative value under
  // one name does not stop the search. Without an id the field is left out and the answer still
  // stands.
  for (const char* key : {"directoryServicesIdentifier", "dsid", "dsPersonId", "directoryServicesID"}) {
    auto it = object.find(key);
    if (it == object.end()) continue;
    if (auto id = decimal_id(*it)) {
      out["directoryServicesIdentifier"] = *id;
      break;
    }
  }
  out["email"] = *email;
  if (const std::string* name = text_member(object, {"name"})) out["name"] = *name;
  // Whatever spelling upstream uses, the answer carries "storeFront" alone.
  if (const std::string* sf = text_member(object, {"storeFront", "storefront", "store_front"})) out["storeFront"] = *sf;
  // Set because an e-mail was found; the object's own "success" is not consulted.
  out["success"] = true;
  return out;
}

// An array that is empty or has no usable id still gives a successful answer with an empty list.
// Only a missing or non-array field gives null.
Json versions_answer(const Json& object) {
  auto it = object.find("externalVersionIdentifiers");
  if (it == object.end() || !it->is_array()) return nullptr;
  Json ids = Json::array();
  for (const auto& v : *it) {
    // The limit counts accepted ids, not elements looked at. Order and duplicates are kept.
    if (ids.size() >= kMaxVersions) break;
    if (auto id = decimal_id(v)) ids.push_back(*id);
  }
  Json out = Json::object();
  if (const std::string* bundle = text_member(object, {"bundleID", "bundleId"})) out["bundleID"] = *bundle;
  out["externalVersionIdentifiers"] = std::move(ids);
  out["success"] = true;
  return out;
}

// The version id is the one the caller asked about, echoed as text, and is not checked against the
// object.
Json metadata_answer(const Json& object, std::string_view requested) {
  const std::string* display = text_member(object, {"displayVersion"});
  if (display == nullptr) return nullptr;
  return Json{{"displayVersion", *display}, {"externalVersionID", std::string(requested)}, {"success", true}};
}

}  // namespace tamrisk::appstore::upstream
