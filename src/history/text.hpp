// The history's line clean-up, shared with the installation.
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
}  // namespace tamrisk::text
