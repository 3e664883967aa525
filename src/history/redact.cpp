/*
 * Strips identifying text in two independent ways. redact_closure decodes a line into code points
 * and blanks out the paths it finds, keeping the rest byte for byte. split_tokens cuts text at
 * separators and passes each piece to redact_token_check, which keeps it only if, once trimmed, it
 * is a vocabulary word or a short number. Nothing here holds state, and neither route calls the
 * other.
 */
#include "history/redact.hpp"

#include <array>
#include <cctype>

#include "util/text.hpp"
#include "util/unicode.hpp"

namespace tamrisk::history {
namespace {

struct CodePoint {
  char32_t cp;
  std::size_t begin;  // byte offset in the line
  std::size_t end;
};

std::vector<CodePoint> decode(std::string_view s) {
  std::vector<CodePoint> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t begin = i;
    const char32_t cp = util::detail::decode_one(s, i);
    out.push_back({cp, begin, i});
  }
  return out;
}

bool is_slash(char32_t c) { return c == U'/' || c == U'\\'; }
bool is_quote(char32_t c) { return c == U'"' || c == U'\''; }
bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

// A path is looked for only at the start of the line or after one of these, so the slash in
// "read/write" is not taken for one, while "file=/tmp/a" is caught.
bool may_precede_path(char32_t c) {
  return util::is_white_space(c) || is_quote(c) || c == U'(' || c == U',' || c == U':' || c == U'=' || c == U'[';
}

bool ends_unquoted_path(char32_t c) {
  return util::is_white_space(c) || is_quote(c) || c == U')' || c == U',' || c == U';' || c == U']';
}

// Unlike in may_precede_path, ":" and "=" do not separate: "code=5" stays one token, matches no
// vocabulary word and is dropped whole.
bool is_token_separator(char32_t c) {
  return util::is_white_space(c) || is_quote(c) || c == U'(' || c == U')' || c == U',' || c == U';' ||
         c == U'[' || c == U']';
}

// Accepts a leading slash or backslash, "~/" and a drive such as "C:\"; a bare "~" or "C:" without
// a slash after it is ordinary text.
bool starts_path(const std::vector<CodePoint>& cps, std::size_t i) {
  const std::size_t n = cps.size();
  if (is_slash(cps[i].cp)) return true;
  if (cps[i].cp == U'~') return i + 1 < n && is_slash(cps[i + 1].cp);
  return is_ascii_letter(cps[i].cp) && i + 2 < n && cps[i + 1].cp == U':' && is_slash(cps[i + 2].cp);
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool all_of(std::string_view s, int (*pred)(int)) {
  for (char c : s)
    if (!pred(static_cast<unsigned char>(c))) return false;
  return true;
}

// Short numbers say something (an error code, a percentage) without
// identifying anyone.
bool is_short_number(std::string_view t) {
  // Three forms pass: 1 to 4 digits, a minus with 1 to 10 digits, and 0x with 1 to 10 hexadecimal
  // digits. So "1234" and "-12345" are kept, but "12345" is not.
  if (!t.empty() && t.size() <= 4 && all_of(t, isdigit)) return true;
  if (t.size() >= 2 && t.size() <= 11 && t[0] == '-' && all_of(t.substr(1), isdigit)) return true;
  if (t.size() >= 3 && t.size() <= 12 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') && all_of(t.substr(2), isxdigit))
    return true;
  return false;
}

// The array size must follow the list: a word too many does not compile, and a missing one leaves
// an empty entry, which matches nothing because empty tokens are refused earlier.
constexpr std::array<std::string_view, 49> kVocabulary = {
    "ApplicationVerificationFailed", "MismatchedApplicationIdentifierEntitlement", "MismatchedApplicationIdentifier",
    "DeviceOSVersionTooLow", "DeviceFamilyNotSupported", "IncorrectArchitecture", "PackageInspectionFailed",
    "PackageExtractionFailed", "InstallProhibited", "APIInternalError", "APIFailed", "InsufficientStorage",
    "StorageFull", "NoSpace", "MinimumOSVersion", "DeviceLocked", "PasswordProtected", "InvalidHostID",
    "SessionInactive", "PairingDialogResponsePending", "UserDeniedPairing", "InvalidPairRecord", "MuxError",
    "SSLError", "ReceiveTimeout", "BrokenPipe", "ConnectionRefused", "ConnectionReset", "AFCError",
    "PhoneNotInUsbList", "UsbListNotRead", "PhoneListedNoLockdown", "Timeout", "got", "not", "afc", "code", "with",
    "error", "could", "failed", "usbmux", "failure", "install", "connect", "lockdown", "installing", "installation",
    "verification"};

}  // namespace

std::string redact_closure(std::string_view line) {
  const auto cps = decode(line);
  const std::size_t n = cps.size();
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < n) {
    const bool may_start = i == 0 || may_precede_path(cps[i - 1].cp);
    if (!may_start || !starts_path(cps, i)) {
      // Copied from the source bytes, not encoded again, so text outside paths stays exactly as it
      // came.
      out.append(line.substr(cps[i].begin, cps[i].end - cps[i].begin));
      ++i;
      continue;
    }
    std::size_t end = n;
    bool found = false;
    if (i > 0 && is_quote(cps[i - 1].cp)) {
      // A quoted path runs to its closing quote, which stays.
      for (std::size_t j = i + 1; j < n; ++j)
        if (cps[j].cp == cps[i - 1].cp) {
          end = j;
          found = true;
          break;
        }
    }
    if (!found) {
      // Without a closing quote, a space may belong to the path, so it runs to the last slash of
      // the whole line and on to the first ending character after it. In "open C:\My Files\a.txt,
      // failed" the cut ends at the comma; in "/a failed /b" everything goes, the word between
      // included. The last slash is never before i, since each form starts_path accepts holds one,
      // so the loop always moves forward.
      std::size_t last_slash = i;
      for (std::size_t j = 0; j < n; ++j)
        if (is_slash(cps[j].cp)) last_slash = j;
      end = n;
      for (std::size_t j = last_slash; j < n; ++j)
        if (ends_unquoted_path(cps[j].cp)) {
          end = j;
          break;
        }
    }
    // The space keeps the words on either side from running together.
    out.push_back(' ');
    i = end;
  }
  return out;
}

std::vector<std::string> split_tokens(std::string_view text, std::optional<std::string_view> private_text) {
  std::vector<std::string> kept;
  auto take = [&](std::string_view piece) {
    if (piece.empty()) return;
    if (private_text) {
      // Only the piece is lowered here, so private_text with capitals in it would never match. The
      // search finds it anywhere inside the piece, not just as the whole of it.
      std::string lowered(piece);
      for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lowered.find(*private_text) != std::string::npos) return;
    }
    if (auto token = redact_token_check(piece)) kept.push_back(std::move(*token));
  };
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t begin = i;
    const char32_t cp = util::detail::decode_one(text, i);
    if (is_token_separator(cp)) {
      take(text.substr(start, begin - start));
      // decode_one has already moved i past the separator, so the next piece starts after it;
      // neighbouring separators give empty pieces, which take ignores.
      start = i;
    }
  }
  take(text.substr(start));
  return kept;
}

std::optional<std::string> redact_token_check(std::string_view token) {
  // Checked before trimming, so that a piece such as "@error" is dropped rather than cut down to a
  // permitted word.
  if (token.find_first_of("/\\@") != std::string_view::npos) return std::nullopt;
  auto keep_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; };
  // Multi-byte characters consist of bytes above 0x7F, so trimming bytes
  // trims whole characters.
  std::size_t b = 0, e = token.size();
  while (b < e && !(static_cast<unsigned char>(token[b]) < 0x80 && keep_char(token[b]))) ++b;
  while (e > b && !(static_cast<unsigned char>(token[e - 1]) < 0x80 && keep_char(token[e - 1]))) --e;
  // Punctuation at the ends is gone by now: "error:" becomes "error" and "85%" becomes "85", while
  // the minus of "-5" stays for is_short_number. Anything left inside, as in "a.b", still has to
  // match as a whole.
  const std::string_view t = token.substr(b, e - b);
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  for (auto word : kVocabulary)
    if (equals_ignoring_ascii_case(t, word)) return std::string(t);
  if (is_short_number(t)) return std::string(t);
  return std::nullopt;
}

}  // namespace tamrisk::history
