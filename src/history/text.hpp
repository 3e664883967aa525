// Text clean-ups shared by the history and the installation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tamrisk::text {

// A message as one short line for storage: paths cut out, words holding the
// private text (the phone's UDID; used from 8 bytes on) left out, only words
// of the history's vocabulary kept, joined by single spaces, at most the last
// 500 characters, trimmed. Nothing when no word is left.
std::optional<std::string> clean_line(std::string_view text, std::optional<std::string_view> private_text);

// The number of characters (code points) of a UTF-8 text.
std::size_t char_count(std::string_view text);

// Every occurrence of `from` (leftmost first, not overlapping) replaced by
// `to`. An empty `from` gives the text unchanged.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Every occurrence of `pattern` replaced by "~" (the home folder in texts).
std::string replace_char_or_str(std::string_view text, std::string_view pattern);

}  // namespace tamrisk::text
