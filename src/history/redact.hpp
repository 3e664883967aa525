// Rules that keep file paths, UDIDs and other identifying words out of the
// texts the history stores: only words of a fixed vocabulary survive.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrisk::history {

// The line with every file-system path replaced by one space.
std::string redact_closure(std::string_view line);

// The pieces of `text` (split at white space, quotes and ( ) , ; [ ]) to keep:
// a piece holding `private_text` (ASCII case ignored; the caller lowers it) is
// dropped, every other piece goes through `redact_token_check`.
std::vector<std::string> split_tokens(std::string_view text, std::optional<std::string_view> private_text);

// The token as kept, or nothing: installer and device error names, a few words
// of error messages and short numbers pass; everything else is dropped.
std::optional<std::string> redact_token_check(std::string_view token);

}  // namespace tamrisk::history
