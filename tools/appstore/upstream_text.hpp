// Reading what the upstream App Store client (majd/ipatool) prints, and
// the lines the application reads made from it. Upstream logs JSON objects
// one a line with "--format json" ("level", "message", "error", "success" and
// the command's own fields); its prompts are such log messages or, from 2.4
// on, bare text on standard error without a line end; a progress bar shares
// standard output in its interactive mode, and a failure logged after the bar
// was drawn stands on the bar's own line. Nothing here trusts the text: every
// reader is bounded and tolerates what it does not know.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace tamrisk::appstore::upstream {

inline constexpr std::size_t kMaxLine = 65536;
inline constexpr std::size_t kMaxReported = 400;  // upstream text passed on in a failure
inline constexpr std::size_t kMaxVersions = 10000;

struct Version {
  int major = 0;
  int minor = 0;
  int patch = 0;
  std::string text() const;
  auto operator<=>(const Version&) const = default;
};
// The first release whose sign-in Apple still accepts (SAP-signed requests).
inline constexpr Version kFirstSigningIn{2, 4, 0};
// The version in "--version" output ("ipatool version 2.2.0"); none for a
// build without one ("dev").
std::optional<Version> parse_version(std::string_view text);
// Whether the "--help" output lists `command` among its commands.
bool lists_command(std::string_view help, std::string_view command);

enum class Prompt { none, email, password, code, passphrase };
// A question upstream asks on its terminal: a text that starts with "enter".
Prompt prompt_in(std::string_view text);

// One line of upstream's output.
struct Line {
  std::optional<Json> object;        // the line is a JSON object, or ends in one (after a progress bar)
  Prompt prompt = Prompt::none;      // it asks a question
  std::optional<std::string> error;  // it reports a failure
  bool preparing = false;            // it prepares its sign-in (the first one takes minutes)
};
Line read_line(std::string_view text);

// What the bundled client tells its own terminal while upstream prepares the
// sign-in: upstream's words, which the application looks for.
inline constexpr const char* kPreparingLine = "preparing authentication; the first login may take a few minutes";

// What an upstream failure is about, in the terms the application tells apart.
enum class Family {
  unknown,
  sign_in_files,  // upstream could not download what signs its sign-in (its runtime, Apple's files)
  sign_in_files_limited,  // the same, because the server limits those downloads now (HTTP 429)
  signed_out,     // no account in upstream's keyring (nothing to read, nothing to remove)
  keyring,        // the keyring cannot be opened or written
  locked,         // Apple locked or disabled the Apple ID
  rate_limit,     // Apple limits the requests
  server,         // Apple's server failed (HTTP 5xx)
  network,        // no answer, a dropped connection
  other_account,  // bought by another Apple ID
  licence,        // no licence for this Apple ID
  delisted,       // no longer in the App Store
  version_gone,   // the version asked for is not delivered
  temporarily,    // temporarily not delivered
  code,           // the two-factor code
  credentials,    // the Apple ID or the password
  login,          // the sign-in has to be renewed
  not_found,      // the application is not delivered to this account
};
Family family_of(std::string_view error);
// Whether a failed sign-in got past upstream's preparation: Apple answered or
// refused the sign-in request itself. A failure of the preparation (its
// downloads included, whatever status they met) never did.
bool past_preparation(std::string_view error);

// The reason after "error=" that ends a failed sign-in. A refusal of the
// Apple ID or password after a code was typed is the code's refusal.
std::string login_reason(Family family, bool code_sent, std::string_view raw);
// The English failure phrase of a download.
std::string download_phrase(Family family, std::string_view raw);
// The error text of a version question ("list-versions", "get-version-metadata").
std::string check_phrase(Family family, std::string_view raw);
// Upstream text made safe to pass on: printable, bounded, its "error=" defused.
std::string reported(std::string_view raw);

// The account answer of "auth info" from upstream's object: the e-mail, and
// the DSID and storefront when upstream names them; null without an e-mail.
Json account_answer(const Json& object);
// The answer of "list-versions": the version ids as decimal texts; null when
// the object carries none.
Json versions_answer(const Json& object);
// The answer of "get-version-metadata"; null without a display version.
Json metadata_answer(const Json& object, std::string_view requested);

}  // namespace tamrisk::appstore::upstream
