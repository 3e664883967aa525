// Small text helpers shared by every subsystem.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tamrisk::util {

// Decodes UTF-8, turning each invalid sequence into U+FFFD, and calls `f` with
// every code point in order. Returning false from `f` stops the walk.
template <class F>
void for_each_code_point(std::string_view s, F&& f);

// Appends the UTF-8 form of code point `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

// Keeps, in order, at most `limit` characters of `text` that are not control
// characters (U+0000..U+001F, U+007F..U+009F). Does not trim.
std::string take_printable(std::string_view text, std::size_t limit);

// True when the text is valid UTF-8.
bool is_valid_utf8(std::string_view s);

// Lossy conversion: invalid sequences become U+FFFD.
std::string utf8_lossy(std::string_view s);

// Equal after mapping A-Z to a-z; every other byte must be identical.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// The text with A-Z mapped to a-z; every other byte unchanged.
std::string ascii_lower(std::string_view s);

// True when every byte is an ASCII digit (also for the empty text).
bool all_ascii_digits(std::string_view s);

// The value of a hexadecimal digit of either case; -1 for any other byte.
int hex_digit(char c);

// The number of characters (code points) of a UTF-8 text.
std::size_t char_count(std::string_view text);

// Every occurrence of `from` (leftmost first, not overlapping) replaced by
// `to`. An empty `from` gives the text unchanged.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Every occurrence of `pattern` replaced by "~" (the home folder in texts).
std::string replace_char_or_str(std::string_view text, std::string_view pattern);

// Every occurrence of each non-empty typed value (a password, a code) replaced
// by "***": as it is, and written with escapes, one or two layers of them:
// backslash escapes (JSON, Go's %q and %+q; \u of either case, surrogate
// pairs), percent escapes of either case ("%20" or "+" for a space), XML and
// property-list escapes ("&amp;", "&#39;", "&#x41F;"), each character escaped
// or not. Occurrences that overlap go as one, so that no part of a secret
// that holds a shorter one is left standing.
std::string mask_typed(std::string_view text, const std::vector<std::string_view>& typed);

// ---------------------------------------------------------------------------

namespace detail {
// Decodes one code point at s[i]; advances i. Invalid input yields U+FFFD and
// consumes the maximal invalid prefix (at least one byte).
char32_t decode_one(std::string_view s, std::size_t& i);
}  // namespace detail

template <class F>
void for_each_code_point(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = detail::decode_one(s, i);
    if (!f(cp)) return;
  }
}

}  // namespace tamrisk::util
